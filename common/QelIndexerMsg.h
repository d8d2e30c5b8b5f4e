// SPDX-License-Identifier: GPL-2.0-or-later
// Numbers of the indexer's messages in the catalog "qelinmsg".
#pragma once

enum QelIndexerMsg : unsigned long {
  msgUsage = 1,                      // no arguments
  msgLibServName = 2,                // index name, service found, service expected
  msgStopRequested = 3,              // no arguments
  msgMalformedRecord = 4,            // collector address, the record shown safely, count since
  msgIdsNotIndexed = 5,              // number of ids never handed to the index
  msgWorkersStillRunning = 6,        // number of worker threads still running
  msgJournalTakenUp = 7,             // ids, journal folder, seconds
  msgJournalTornTail = 8,            // segment file, bytes dropped
  msgJournalWriteFailing = 9,        // journal folder, reason, records waiting
  msgJournalWriteResumed = 10,       // journal folder, records written
  msgIdsInJournal = 11,              // ids that wait in the journal at the end
  msgJournalCheckpointFailed = 12,   // journal folder, reason
  msgJournalCheckpointDamaged = 13,  // checkpoint file
  msgJournalLost = 14,               // ids, journal folder, reason
  msgServing = 15,                   // version, webspace, port, index, its folder, journal part,
                                     // the address it listens on
  msgServingMetrics = 16,            // the same, the metrics port and its address
  msgServingJournal = 17,            // journal mode, journal folder, ids taken up
  msgServingNoJournal = 18,          // no arguments
  msgConnectionsAtCap = 19,          // connections open, descriptor limit, reserve
  msgConnectionNotStarted = 20,      // collector address, reason, count so far
  msgConnectionOptions = 21,         // what could not be set and why, count so far
  msgFramingLost = 22,               // collector address, records refused in a row
  msgRefusedTotal = 23,              // records refused in the run
  msgRefusedAddress = 24,            // collector address, such refusals so far
  msgRefusedPerAddress = 25,         // collector address, the limit, such refusals so far
  msgListenEveryIpv4 = 26,           // no arguments (the start-up line's 0.0.0.0)
  msgListenEveryAddress = 27,        // no arguments (the start-up line's ::)
  msgIntakePaused = 28,              // ids waiting, bufferLimit, ids below which reading resumes
  msgIntakeResumed = 29,             // ids waiting, the resume point, seconds stopped
};

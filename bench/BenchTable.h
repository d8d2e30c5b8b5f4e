// SPDX-License-Identifier: GPL-2.0-or-later
// The benchmarks' table: every figure printed beside its baseline from the
// same run, with the ratio and the aim. Helpers shared by the sections.
#pragma once

#include <cstdint>

#include "collector/QelCollectorClient.h"

// One row: the figure, its unit and value, the baseline's name and value,
// their ratio, and the aim.
void benchRow(const char* figure, const char* unit, double value, const char* baseline, double base,
              const char* aim);
// Prints a note line under the table's rows.
void benchNote(const char* text);

// Records per second of a load.
double benchRate(const QelLoadResult& r);
// The fastest of `runs` loads of `n` records, to keep a passing hiccup out
// of the figure; ids go on from `nextId`.
QelLoadResult benchBest(int port, std::uint64_t n, int connections, std::uint64_t ackEvery,
                        std::int32_t& nextId, int runs);

// The sections of the table.
void benchIntake(std::uint64_t records);
void benchAckedRoundTrip();
void benchMemory();
void benchJournal();
void benchRounds();
void benchPeers();
void benchIndexGrowth();
void benchStopLatency();
void benchCrawl();
void benchText();
void benchTextLoad();
void benchSearch();

class BenchIndexer;
// The search section's contenders on the index of a running indexer whose
// documents are all searchable (the 100,000 pages of textload), the rows
// named after `corpus`.
void benchSearchOn(const BenchIndexer& indexer, const char* corpus);
void benchShards();

// SPDX-License-Identifier: GPL-2.0-or-later
// Console output of the indexer: one whole line per call, serialized with
// every other guarded section of the process. Callable from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/QelIndexerMsg.h"
#include "kernel/lang/QelString.h"

// Prints `text` as one line. While the process-wide services exist it holds
// the process-wide lock (through the console lock) to queue the line for the
// console's thread, and never waits for the console itself (a line that
// finds the queue full is dropped and counted); before and after, it prints
// at once without a lock.
void consolePrint(const QelString& text);
// The same for a line that must reach the console: a stop, a line that ends
// the process. It waits for room in the queue, at most 5 seconds.
void consolePrintSure(const QelString& text);
// Waits at most `most` until every queued line is written (before the
// process ends, and for tests that read what was printed).
bool consoleFlush(std::chrono::milliseconds most);

// Prints catalog message `number` with its arguments (null where absent)
// through consolePrint; without the process-wide services, a line that
// names the number and the arguments.
void consoleMessage(QelIndexerMsg number, const char* arg1 = nullptr, const char* arg2 = nullptr,
                    const char* arg3 = nullptr);
// The same with up to nine arguments.
void consoleMessage(QelIndexerMsg number, const std::vector<std::string>& args);

// Console output of the indexer: one whole line per call, serialized with
// every other guarded section of the process. Callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "common/QelIndexerMsg.h"
#include "kernel/lang/QelString.h"

// Prints `text` as one line. While the process-wide services exist it holds
// the process-wide lock (through the console lock) for the line; before and
// after, it prints without a lock.
void consolePrint(const QelString& text);

// Prints catalog message `number` with its arguments (null where absent)
// through consolePrint; without the process-wide services, a line that
// names the number and the arguments.
void consoleMessage(QelIndexerMsg number, const char* arg1 = nullptr, const char* arg2 = nullptr,
                    const char* arg3 = nullptr);
// The same with up to nine arguments.
void consoleMessage(QelIndexerMsg number, const std::vector<std::string>& args);

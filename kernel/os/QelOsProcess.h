// SPDX-License-Identifier: GPL-2.0-or-later
// The running process as the operating system sees it: the folder of its
// program, the figures of its status, its open descriptors, and writing to
// its standard output. Any thread may call these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// This process's id.
long osProcessId();

// Folder that holds the running program ("." when it cannot be found).
std::string osProgramDirectory();

// A number from the operating system's status of process `pid` (0: this
// process), such as "Threads:" or "VmRSS:" (in KiB); -1 when there is none.
long osProcessStatusField(long pid, const char* field);
// Number of open descriptors of this process.
long osOpenDescriptorCount();
// How many descriptors this process may have open (the soft limit).
long osDescriptorLimit();

// Writes all `length` bytes to standard output in as few system calls as the
// system allows (one for a line that fits a pipe's atomic size), taking up
// an interrupted write again. False when the output cannot be written.
bool osWriteStandardOutput(const char* data, std::size_t length);
// Writes `text` and a line end to standard output in one write, so that a
// pipe sees each line whole and at once. Safe while the process exits;
// nowhere to report a console that cannot be written.
void osPrintLine(std::string_view text);

// True when standard error is a terminal (a person watches it).
bool osStandardErrorIsTerminal();

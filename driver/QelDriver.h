// SPDX-License-Identifier: GPL-2.0-or-later
// The process driver: the indexer's start-up, wait and teardown on the main
// thread. It owns everything that lives for the run.
#pragma once

#include <string>

#include "kernel/lang/QelString.h"

// What the command line asks for, once the termination-event option is out.
enum class QelCommandLine { serve, usage, help, version };

// No argument serves "qelwebs"; "--help" and "--version" alone ask for the
// help (message 1, status 0) and the version, as Linux programs do (so
// neither can name a webspace); any other one argument that does not begin
// with "-h" is the webspace name as it stands; "-h..." or two or more
// arguments ask for the usage message.
QelCommandLine qelReadCommandLine(int argc, char** argv, QelString& webspaceName);

// The whole run; returns the process's exit status.
int qelIndexerMain(int argc, char** argv);

// Longest wait for worker threads to end before the teardown; workers
// still running after it keep everything they may use until the process ends.
inline constexpr long kWorkerEndWaitSeconds = 30;

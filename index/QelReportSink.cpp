// SPDX-License-Identifier: GPL-2.0-or-later
// The sink of an engine's lines in a program without a console queue.
#include "index/QelReportSink.h"

#include "kernel/os/QelOsProcess.h"

QelReportSink qelStandardOutputSink() {
  return [](const std::string& line) { osPrintLine(line); };
}

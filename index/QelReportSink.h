// SPDX-License-Identifier: GPL-2.0-or-later
// QelReportSink: where an index engine's lines go (damage it found, a merge
// put off, indexing stopped). The indexer gives its engines a sink into the
// console queue; a program that gives none (a tool, a test) gets standard
// output. Any thread of an engine calls its sink; a sink is thread-safe.
#pragma once

#include <functional>
#include <string>

using QelReportSink = std::function<void(const std::string&)>;

// A sink that prints each line on standard output as it comes.
QelReportSink qelStandardOutputSink();

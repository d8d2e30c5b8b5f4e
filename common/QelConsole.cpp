// SPDX-License-Identifier: GPL-2.0-or-later
// consolePrint.
#include "common/QelConsole.h"

#include "common/QelConsoleQueue.h"
#include "common/QelIndexerGlobals.h"
#include "kernel/os/QelOsProcess.h"

namespace {
// A must-reach line with the queue running is pushed with waiting, outside the process-wide lock;
// any other line takes that lock and is either queued without waiting or printed at once before
// the queue starts.
void printLine(const QelString& text, bool mustReach) {
  // This is null while no globals object exists, and then the line is printed directly, without a
  // lock.
  if (QelLock* lock = QelIndexerGlobals::consoleLock()) {
    if (mustReach && QelConsoleQueue::started()) {
      // May wait for room: not under the process-wide lock (the queue keeps
      // the lines in order by itself).
      QelConsoleQueue::push(text.str(), true);
      return;
    }
    QelLockGuard guard(*lock);
    if (QelConsoleQueue::started()) {
      QelConsoleQueue::push(text.str(), false);
      return;
    }
    osPrintLine(text.str());
  } else {
    osPrintLine(text.str());
  }
}
}  // namespace

void consolePrint(const QelString& text) { printLine(text, false); }

void consolePrintSure(const QelString& text) { printLine(text, true); }

bool consoleFlush(std::chrono::milliseconds most) {
  // Returns true at once when the queue never started.
  return !QelConsoleQueue::started() || QelConsoleQueue::flush(most);
}

namespace {
void printMessage(QelIndexerMsg number, const std::vector<const char*>& args) {
  if (const QelIndexerCatalog* catalog = QelIndexerGlobals::catalog()) {
    consolePrint(catalog->getMsg(number, args));
    return;
  }
  // In the fallback line, null arguments are skipped and later arguments follow ", "; for example,
  // number 6 with {"3", null, null} gives "message 6: 3".
  std::string line = "message " + std::to_string(static_cast<unsigned long>(number));
  const char* sep = ": ";
  for (const char* a : args) {
    if (!a) continue;
    line += sep;
    line += a;
    sep = ", ";
  }
  consolePrint(QelString(line));
}
}  // namespace

void consoleMessage(QelIndexerMsg number, const char* arg1, const char* arg2, const char* arg3) {
  printMessage(number, {arg1, arg2, arg3});
}

void consoleMessage(QelIndexerMsg number, const std::vector<std::string>& texts) {
  std::vector<const char*> args;
  // The pointers stay valid for the call because `texts` outlives it.
  for (const std::string& t : texts) args.push_back(t.c_str());
  printMessage(number, args);
}

// consolePrint.
#include "common/QelConsole.h"

#include "common/QelIndexerGlobals.h"

void consolePrint(const QelString& text) {
  if (QelLock* lock = QelIndexerGlobals::consoleLock()) {
    QelLockGuard guard(*lock);
    text.print();
  } else {
    text.print();
  }
}

namespace {
void printMessage(QelIndexerMsg number, const std::vector<const char*>& args) {
  if (const QelIndexerCatalog* catalog = QelIndexerGlobals::catalog()) {
    consolePrint(catalog->getMsg(number, args));
    return;
  }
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
  for (const std::string& t : texts) args.push_back(t.c_str());
  printMessage(number, args);
}

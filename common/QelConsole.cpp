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

void consoleMessage(QelIndexerMsg number, const char* arg1, const char* arg2, const char* arg3) {
  if (const QelIndexerCatalog* catalog = QelIndexerGlobals::catalog()) {
    consolePrint(catalog->getMsg(number, arg1, arg2, arg3));
    return;
  }
  std::string line = "message " + std::to_string(static_cast<unsigned long>(number));
  const char* sep = ": ";
  for (const char* a : {arg1, arg2, arg3}) {
    if (!a) continue;
    line += sep;
    line += a;
    sep = ", ";
  }
  consolePrint(QelString(line));
}

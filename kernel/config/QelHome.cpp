// Home directory and program location.
#include "kernel/config/QelHome.h"

#include <cstdlib>

std::string qelHomeDirectory() {
  const char* home = std::getenv("QEL_HOME");
  std::string dir = (home && *home) ? home : ".";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string qelHomePath(const std::string& name) { return qelHomeDirectory() + "/" + name; }

// SPDX-License-Identifier: GPL-2.0-or-later
// qelevent: the other side of the indexer's termination event. Creates,
// sets and removes the named event that "--UseQELTavoTermEvent" watches.
// Exit status: 0 done, 1 a failure (its line on standard error), 2 a usage
// mistake.
#include <cstdio>
#include <string>

#include "common/QelSystemNames.h"
#include "common/QelVersion.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelNamedEvent.h"

namespace {
void printUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: qelevent create|set|remove [NAME]   (NAME defaults to %s)\n"
               "  create   make the event (an indexer started with %s watches it)\n"
               "  set      set it: the watching indexer stops in order\n"
               "  remove   remove it\n"
               "  --help, --version\n",
               kTermEventName, kTermEventOption);
}
}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc >= 2 ? argv[1] : "";
  if (verb == "--help" || verb == "-h") {
    printUsage(stdout);
    return 0;
  }
  if (verb == "--version") {
    std::printf("qelevent %s\n", kQelVersion);
    return 0;
  }
  const std::string name = argc >= 3 ? argv[2] : kTermEventName;
  try {
    if (verb == "create" && argc <= 3) {
      QelNamedEvent::create(name);
    } else if (verb == "set" && argc <= 3) {
      QelNamedEvent::set(name);
    } else if (verb == "remove" && argc <= 3) {
      QelNamedEvent::remove(name);
    } else {
      printUsage(stderr);
      return 2;
    }
  } catch (const QelException& e) {
    std::fprintf(stderr, "qelevent: %s\n", e.text());
    return 1;
  }
  return 0;
}

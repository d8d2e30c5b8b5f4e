// qelidx: administration of the text-search indexes in $QEL_HOME/index/.
#include <cstdio>
#include <string>

#include "common/QelSystemNames.h"
#include "journal/QelJournal.h"
#include "journal/QelJournalRepair.h"
#include "kernel/lang/QelException.h"
#include "kernel/textsearch/QelFileIndexEngine.h"

namespace {
const char* kUsage =
    "usage: qelidx create NAME [--service S]   (the service defaults to %s)\n"
    "       qelidx status NAME | dump NAME | hold NAME | release NAME | list\n"
    "       qelidx journal WEBSPACE | journal-repair WEBSPACE\n";

// Prints what the journal of `webspace` holds; 0 when an indexer can start
// from it, 3 when it is damaged.
int showJournal(const std::string& webspace) {
  const std::string folder = qelJournalFolder(webspace);
  QelJournalReport r = qelInspectJournal(folder);
  std::printf("journal %s\n", folder.c_str());
  if (!r.exists) {
    std::printf("none yet\n");
    return 0;
  }
  std::printf("consumed %llu%s\nwaiting %llu\n", static_cast<unsigned long long>(r.consumed),
              r.checkpointDamaged ? " (the checkpoint is damaged: all is handed on again)" : "",
              static_cast<unsigned long long>(r.waiting));
  for (const QelJournalSegmentReport& s : r.segments) {
    std::printf("segment %s: %llu bytes, %llu records", s.file.c_str(),
                static_cast<unsigned long long>(s.bytes),
                static_cast<unsigned long long>(s.records));
    if (s.damaged) {
      std::printf(", DAMAGED at offset %llu\n", static_cast<unsigned long long>(s.damageOffset));
    } else if (s.tornBytes > 0) {
      std::printf(", a cut last frame of %llu bytes\n",
                  static_cast<unsigned long long>(s.tornBytes));
    } else {
      std::printf(", intact\n");
    }
  }
  if (r.intact()) return 0;
  std::printf("the journal is damaged: \"qelidx journal-repair %s\" keeps every intact record\n",
              webspace.c_str());
  return 3;
}

int repairJournal(const std::string& webspace) {
  QelJournalRepairResult r = qelRepairJournal(qelJournalFolder(webspace));
  std::printf(
      "kept %llu records, dropped %llu bytes of damaged frames; the journal as it was is in %s\n",
      static_cast<unsigned long long>(r.kept), static_cast<unsigned long long>(r.droppedBytes),
      r.damagedCopy.c_str());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc >= 2 ? argv[1] : "";
  const std::string name = argc >= 3 ? argv[2] : "";
  QelFileIndexEngine engine;
  try {
    if (verb == "list" && argc == 2) {
      for (const std::string& n : engine.list()) std::printf("%s\n", n.c_str());
    } else if (verb == "create" &&
               (argc == 3 || (argc == 5 && std::string(argv[3]) == "--service"))) {
      engine.create(QelString(name), QelString(argc == 5 ? argv[4] : kExpectedLibraryService));
    } else if (verb == "status" && argc == 3) {
      QelIndexStatus s = engine.retrieveStatus(QelString(name));
      std::printf("available %s\nprimary %u\nsecondary %u\nscheduled %u\n", s.available ? "Y" : "N",
                  s.primaryCount, s.secondaryCount, s.scheduledCount);
    } else if (verb == "dump" && argc == 3) {
      for (std::int32_t id : engine.dump(QelString(name))) std::printf("%d\n", id);
    } else if (verb == "hold" && argc == 3) {
      engine.hold(QelString(name));
    } else if (verb == "release" && argc == 3) {
      engine.release(QelString(name));
    } else if (verb == "journal" && argc == 3) {
      return showJournal(name);
    } else if (verb == "journal-repair" && argc == 3) {
      return repairJournal(name);
    } else {
      std::fprintf(stderr, kUsage, kExpectedLibraryService);
      return 2;
    }
  } catch (const QelException& e) {
    std::fprintf(stderr, "qelidx: %s\n", e.report().c_str());
    return 1;
  }
  return 0;
}

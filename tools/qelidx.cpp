// SPDX-License-Identifier: GPL-2.0-or-later
// qelidx: administration of the text-search indexes in $QEL_HOME/index/ and
// of the journals in $QEL_HOME/journal/. Exit status: 0 done, 1 a failure
// (its line on standard error), 2 a usage mistake, 3 a damaged index or
// journal (check, journal).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/QelSystemNames.h"
#include "common/QelVersion.h"
#include "index/QelIndexAdmin.h"
#include "index/QelIndexFiles.h"
#include "index/routing/QelIndexAdmins.h"
#include "journal/QelJournal.h"
#include "journal/QelJournalRepair.h"
#include "kernel/config/QelConfiguration.h"
#include "kernel/config/QelHome.h"
#include "kernel/config/QelIniFile.h"
#include "kernel/lang/QelException.h"
#include "kernel/lang/QelUtf8.h"
#include "kernel/os/QelFile.h"
#include "search/QelIndexReader.h"
#include "store/QelDocumentStore.h"
#include "text/QelHtmlText.h"

namespace {

// Fills in the current $QEL_HOME and the default library service name of create.
void printUsage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: qelidx VERB [NAME]   (the indexes of $QEL_HOME/index/, the journals of\n"
      "                             $QEL_HOME/journal/; $QEL_HOME is now %s)\n"
      "  create NAME [--engine text|ids] [--language L] [--shards N] [--service S]\n"
      "                              make an index: text (the default) makes the webspace's\n"
      "                              documents searchable, stemmed in language L (default\n"
      "                              english; none: no stemming), spread over N Xapian\n"
      "                              databases written side by side (1 to 64, default 1);\n"
      "                              ids keeps the ids alone. S defaults to %s\n"
      "  status NAME [--shards]      its engine, whether it takes work, its counts, known\n"
      "                              damage; --shards: what each shard holds\n"
      "  check NAME                  read every file of it; status 3 names each damaged part\n"
      "  dump NAME                   every id it holds, one a line\n"
      "  search NAME QUERY... [--limit N] [--offset K] [--json]\n"
      "                              the documents of a text index that match QUERY (words,\n"
      "                              \"phrases\", AND OR NOT, +word -word, prefix*), best\n"
      "                              first; status 2 when QUERY cannot be parsed\n"
      "  compact NAME                make a text index smaller and faster to search (while no\n"
      "                              indexer runs on it)\n"
      "  hold NAME                   the indexer takes no work from it until it is released\n"
      "  release NAME                the indexer takes work from it again\n"
      "  list                        the indexes: name, engine, language\n"
      "  journal WEBSPACE            what the webspace's journal holds; status 3 when damaged\n"
      "  journal-repair WEBSPACE     keep every intact record of a damaged journal\n"
      "                              (while no indexer runs)\n"
      "  docs WEBSPACE               what the webspace's document store holds\n"
      "  doc WEBSPACE ID|URL [--content]\n"
      "                              one document's fields, or its content alone\n"
      "  --help, --version\n",
      qelHomeDirectory().c_str(), kExpectedLibraryService);
}

// Status 2 with the help on standard error; [[noreturn]] lets run and the verbs stop at a bad
// argument with no return value.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "qelidx: %s\n", why.c_str());
  printUsage(stderr);
  std::exit(2);
}

int showJournal(const std::string& webspace) {
  const std::string folder = qelJournalFolder(webspace);
  QelJournalReport r = qelInspectJournal(folder);
  std::printf("journal %s\n", folder.c_str());
  // A journal that does not exist yet is not damage: status 0.
  if (!r.exists) {
    std::printf("none yet\n");
    return 0;
  }
  // A damaged checkpoint is reported here but does not, on its own, decide the status; r.intact()
  // does that.
  std::printf("consumed %llu%s\nwaiting %llu\n", static_cast<unsigned long long>(r.consumed),
              r.checkpointDamaged ? " (the checkpoint is damaged: all is handed on again)" : "",
              static_cast<unsigned long long>(r.waiting));
  for (const QelJournalSegmentReport& s : r.segments) {
    std::printf("segment %s: %llu bytes, %llu records", s.file.c_str(),
                static_cast<unsigned long long>(s.bytes),
                static_cast<unsigned long long>(s.records));
    // Damage is reported before a cut last frame, so a damaged segment never shows its torn bytes.
    if (s.damaged) {
      std::printf(", DAMAGED at offset %llu\n", static_cast<unsigned long long>(s.damageOffset));
    } else if (s.tornBytes > 0) {
      std::printf(", a cut last frame of %llu bytes (dropped at the next start)\n",
                  static_cast<unsigned long long>(s.tornBytes));
    } else {
      std::printf(", intact\n");
    }
  }
  // Status 3 only when the report says the journal is not intact, with the repair command printed
  // for the operator.
  if (r.intact()) return 0;
  std::printf("the journal is damaged: \"qelidx journal-repair %s\" keeps every intact record\n",
              webspace.c_str());
  return 3;
}

std::string localTime(std::int64_t ns) {
  // 0 stands for an unknown time and prints "-".
  if (ns == 0) return "-";
  // Integer division drops the fraction: 1500000000 ns becomes second 1.
  std::time_t t = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  // localtime_r fills the caller's tm rather than a static one.
  localtime_r(&t, &tm);
  char text[64];
  // 64 bytes hold the longest result of this format, for example "2000-01-01 00:00:00 +0000".
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &tm);
  return text;
}

int showDocs(const std::string& webspace) {
  // Opened with openExisting, unlike the openOrCreate used by the collector, so looking at a
  // webspace does not create its store.
  QelDocumentStore store(QelDocumentStore::pathFor(webspace), QelDocumentStore::openExisting);
  QelStoreSummary s = store.summary();
  std::printf(
      "store %s\ndocuments %llu\nbytes %llu\nstored bytes %llu\nnewest fetch %s\n"
      "waiting to be announced %llu\n",
      store.path().c_str(), static_cast<unsigned long long>(s.documents),
      static_cast<unsigned long long>(s.bytes), static_cast<unsigned long long>(s.storedBytes),
      localTime(s.newestFetchNs).c_str(), static_cast<unsigned long long>(s.waiting));
  return 0;
}

int showDoc(const std::vector<std::string>& args) {
  bool content = false;
  std::vector<std::string> operands;
  // --content is taken anywhere after the verb; every other word is an operand.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--content") {
      content = true;
    } else {
      operands.push_back(args[i]);
    }
  }
  if (operands.size() != 2) usage("doc takes WEBSPACE ID|URL [--content]");
  QelDocumentStore store(QelDocumentStore::pathFor(operands[0]), QelDocumentStore::openExisting);
  const std::string& key = operands[1];
  std::optional<QelDocument> doc;
  char* end = nullptr;
  // The key is taken as an id only when the whole of it is an integer within int32: "17" is id 17,
  // while "17a" and "99999999999" are looked up as URLs.
  long long id = std::strtoll(key.c_str(), &end, 10);
  if (!key.empty() && *end == '\0' && id >= INT32_MIN && id <= INT32_MAX) {
    doc = store.get(static_cast<std::int32_t>(id));
  } else {
    doc = store.getByUrl(key);
  }
  if (!doc) {
    std::fprintf(stderr, "qelidx: no document %s in %s\n", key.c_str(), store.path().c_str());
    // A document that is not found gives status 1, not 3.
    return 1;
  }
  if (content) {
    // Writes the raw stored bytes with nothing added, not even a final newline, so the output can
    // be redirected to a file.
    std::fwrite(doc->content.data(), 1, doc->content.size(), stdout);
    return 0;
  }
  std::printf(
      "id %d\nurl %s\ncontent type %s\nbytes %zu\nhash %s\nfetched %s\nmodified %s\nsource %s\n",
      doc->id, doc->url.c_str(), doc->contentType.c_str(), doc->content.size(),
      doc->hash.hex().c_str(), localTime(doc->fetchedNs).c_str(),
      localTime(doc->modifiedNs).c_str(), doc->source.empty() ? "-" : doc->source.c_str());
  return 0;
}

// `text` as a JSON string, quotes included.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  // The text is made valid UTF-8 first, so bytes from 0x80 up can be copied unescaped as parts of
  // whole UTF-8 sequences.
  for (char ch : qelValidUtf8(text)) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

// A count of a command-line option: a whole number from 0 to `most`.
std::uint32_t countOption(const std::string& option, const std::string& value, std::uint32_t most) {
  char* end = nullptr;
  const long long n = std::strtoll(value.c_str(), &end, 10);
  // The range is checked on the long long before narrowing, so "-1" and values beyond `most` are
  // refused instead of wrapping.
  if (value.empty() || *end != '\0' || n < 0 || n > most) {
    usage(option + " takes a whole number from 0 to " + std::to_string(most) + ", not \"" + value +
          "\"");
  }
  return static_cast<std::uint32_t>(n);
}

// A snippet, which is HTML (the text escaped, matched words in <mark>), as
// a terminal shows it: the marks `markStart` and `markEnd`, the entities
// back to characters when `plain`.
std::string snippetText(const std::string& html, const std::string& markStart,
                        const std::string& markEnd, bool plain) {
  struct Swap {
    const char* from;
    const std::string to;
  };
  // At each position the first matching token is replaced and the scan moves past it, so the
  // output is never scanned again: with `plain`, "&amp;lt;" becomes "&lt;", not "<". Example: "a
  // &amp; <mark>b</mark>" with "[" and "]" gives "a & [b]".
  const Swap swaps[] = {{"<mark>", markStart},
                        {"</mark>", markEnd},
                        {"&lt;", plain ? "<" : "&lt;"},
                        {"&gt;", plain ? ">" : "&gt;"},
                        {"&amp;", plain ? "&" : "&amp;"}};
  std::string out;
  for (std::size_t i = 0; i < html.size();) {
    bool swapped = false;
    for (const Swap& s : swaps) {
      const std::size_t n = std::char_traits<char>::length(s.from);
      // compare clamps its length at the end of the string, so a token cut off by the end does not
      // match and its bytes are copied as they are.
      if (html.compare(i, n, s.from) == 0) {
        out += s.to;
        i += n;
        swapped = true;
        break;
      }
    }
    if (!swapped) out += html[i++];
  }
  return out;
}

// `source` with the remote shards its webspace's section names
// (searchShards), when it names any. Throws QelExcFatal on a configuration
// mistake.
QelIndexSource withRemoteShards(QelIndexSource source) {
  const std::string ini = qelHomePath("qel.ini");
  // Without a webspace or a qel.ini, the source is returned unchanged and the search stays local.
  if (source.webspace.empty() || !qelFileExists(ini)) return source;
  const std::shared_ptr<const QelIniFile> file = QelIniFile::read(ini);
  // The full configuration is built only when the section names searchShards; configuration
  // mistakes then surface as QelExcFatal.
  if (!file->find(source.webspace, "searchShards")) return source;
  const QelConfiguration config(QelString("qel.ini"), 1, QelString(source.webspace));
  source.remoteShards = config.searchShards();
  source.remoteTimeoutMs = static_cast<unsigned>(config.searchShardTimeout());
  return source;
}

int search(const std::vector<std::string>& args) {
  QelSearchQuery query;
  bool json = false;
  std::vector<std::string> words;
  // args[1] is NAME, so the options and query words start at index 2.
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if ((args[i] == "--limit" || args[i] == "--offset") && i + 1 < args.size()) {
      if (args[i] == "--limit") {
        query.limit = countOption("--limit", args[i + 1], 10000);
      } else {
        query.offset = countOption("--offset", args[i + 1], 1000000000);
      }
      ++i;
    } else if (args[i] == "--limit" || args[i] == "--offset") {
      usage(args[i] + " takes a number");
    } else {
      words.push_back(args[i]);
    }
  }
  if (args.size() < 2 || words.empty()) usage("search takes NAME QUERY...");
  // Words are joined with single blanks: the arguments big and cat become the query "big cat".
  for (const std::string& w : words) query.text += (query.text.empty() ? "" : " ") + w;
  // The time measured includes opening the index and its remote shards, not only the search.
  const auto start = std::chrono::steady_clock::now();
  QelSearchAnswer answer;
  try {
    // The search of the search service: its parser, ranking and snippets,
    // with the remote shards of the index's webspace.
    QelIndexReader reader(withRemoteShards(qelFindTextIndex(args[1])));
    answer = reader.search(query);
  } catch (const QelQueryRefused& e) {
    if (e.why() == QelQueryRefused::Why::unparsable) {
      std::fprintf(stderr, "qelidx: the query \"%s\" cannot be parsed: %s\n", query.text.c_str(),
                   e.what());
    } else {
      std::fprintf(stderr, "qelidx: %s\n", e.what());
    }
    return 2;
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Notices and missing shards go to standard error, so standard output holds only the hits and,
  // for --json, one object per line.
  for (const std::string& notice : answer.notices) {
    std::fprintf(stderr, "qelidx: %s\n", notice.c_str());
  }
  for (const auto& m : answer.missingShards) {
    std::fprintf(stderr, "qelidx: shard %s is left out: %s\n", m.address.c_str(), m.why.c_str());
  }
  for (const QelSearchHitOut& h : answer.hits) {
    // JSON keeps the snippet's entities and turns its marks into <b> tags; terminal text uses
    // brackets and plain characters.
    if (json) {
      std::printf("{\"rank\":%u,\"id\":%d,\"url\":%s,\"title\":%s,\"percent\":%d,\"snippet\":%s}\n",
                  h.rank, h.id, jsonString(h.url).c_str(), jsonString(h.title).c_str(), h.percent,
                  jsonString(snippetText(h.snippet, "<b>", "</b>", false)).c_str());
    } else {
      std::printf("%u. %d%% id %d %s\n   %s\n   %s\n", h.rank, h.percent, h.id, h.url.c_str(),
                  h.title.empty() ? "(no title)" : h.title.c_str(),
                  snippetText(h.snippet, "[", "]", true).c_str());
    }
  }
  // --json prints no summary line, so every line of output is a hit.
  if (json) return 0;
  // The "no document" line needs both no hits and no estimate; an offset past the last match
  // prints "0 of about N matches" instead.
  if (answer.hits.empty() && answer.estimated == 0) {
    std::printf("no document of index %s matches %s\n", args[1].c_str(), query.text.c_str());
  } else {
    std::printf("%zu of about %llu %s in %.1f ms\n", answer.hits.size(),
                static_cast<unsigned long long>(answer.estimated),
                answer.estimated == 1 ? "match" : "matches", ms);
  }
  return 0;
}

// `qelidx create NAME [--engine E] [--language L] [--service S]`.
int createIndex(const std::vector<std::string>& args) {
  // NAME must be the first word after create and must not look like an option.
  if (args.size() < 2 || args[1].rfind("--", 0) == 0) usage("create takes NAME");
  if (const std::string problem = qelFolderNameProblem(args[1]); !problem.empty()) {
    // One line, nothing written: a name is one folder below $QEL_HOME/index.
    std::fprintf(stderr, "qelidx: create NAME: the index name %s\n", problem.c_str());
    return 2;
  }
  std::string service = kExpectedLibraryService, engineName = "text", language;
  std::uint32_t shards = 1;
  // Options come as pairs, so i moves by 2; a last option without a value is a usage mistake.
  for (std::size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) usage(args[i] + " takes a value");
    if (args[i] == "--service") {
      service = args[i + 1];
    } else if (args[i] == "--engine") {
      engineName = args[i + 1];
    } else if (args[i] == "--language") {
      language = args[i + 1];
    } else if (args[i] == "--shards") {
      const std::string& value = args[i + 1];
      char* end = nullptr;
      const long long n = std::strtoll(value.c_str(), &end, 10);
      // The range of a shard count is 1 to kIndexMaxShards, checked before narrowing to uint32_t.
      if (value.empty() || *end != '\0' || n < 1 || n > kIndexMaxShards) {
        usage("--shards takes a whole number from 1 to " + std::to_string(kIndexMaxShards) +
              ", not \"" + value + "\"");
      }
      shards = static_cast<std::uint32_t>(n);
    } else {
      usage("create does not know " + args[i]);
    }
  }
  std::unique_ptr<QelIndexAdmin> admin = qelIndexAdminForEngine(engineName);
  // A null admin means the engine name is unknown.
  if (!admin) usage("--engine is text or ids, not \"" + engineName + "\"");
  // --language and more than one shard are refused for an engine that does not support them,
  // before anything is written.
  if (!language.empty() && !admin->hasLanguage()) {
    usage("an " + admin->engine() + " index has no language");
  }
  if (shards != 1 && !admin->hasShards()) usage("an " + admin->engine() + " index has no shards");
  const QelString name(args[1]);
  const QelIndexInfoFile info = admin->create(name, service, language, shards);
  // The line shows what create returned in `info`, not the arguments; the temporary strings for
  // language and shards live until printf returns, so their c_str() pointers stay valid.
  std::printf("index %s made in %s (engine %s%s%s, library service %s)\n", args[1].c_str(),
              qelIndexFolder(name).c_str(), info.engine.c_str(),
              info.language.empty() ? "" : (", language " + info.language).c_str(),
              info.shards == 1 ? "" : (", " + std::to_string(info.shards) + " shards").c_str(),
              info.libraryServiceName.c_str());
  return 0;
}

// `qelidx list`: name, engine and language of every index.
int listIndexes(const std::vector<std::string>& args) {
  if (args.size() != 1) usage("list takes no name");
  const std::string folder = qelHomePath("index");
  // A missing index folder gives status 1 and a hint about $QEL_HOME, rather than an empty list.
  if (!qelFileExists(folder)) {
    std::fprintf(stderr, "qelidx: no indexes: %s does not exist (is $QEL_HOME right?)\n",
                 folder.c_str());
    return 1;
  }
  for (const std::string& n : qelIndexNames()) {
    QelIndexInfoFile info;
    try {
      // An index without an info file also shows the defaults.
      if (auto read = qelReadIndexInfo(QelString(n))) info = *read;
    } catch (const QelExcFatal&) {
      // A damaged info file shows as the defaults; check names it.
    }
    std::printf("%s %s %s\n", n.c_str(), info.engine.c_str(),
                info.language.empty() ? "-" : info.language.c_str());
  }
  return 0;
}

void printStatus(const QelIndexAdminStatus& s, const std::string& name, bool parts) {
  std::printf("engine %s\n", s.engine.c_str());
  for (const auto& [key, value] : s.details) std::printf("%s %s\n", key.c_str(), value.c_str());
  // Y or N for whether the index takes work, then its counts.
  std::printf("available %s\nprimary %u\nsecondary %u\nscheduled %u\n",
              s.counts.available ? "Y" : "N", s.counts.primaryCount, s.counts.secondaryCount,
              s.counts.scheduledCount);
  for (const std::string& f : s.damaged) {
    std::printf("damaged %s (\"qelidx check %s\" reads every file)\n", f.c_str(), name.c_str());
  }
  // The lines for each part are printed only for status --shards.
  if (parts) {
    for (const std::string& p : s.parts) std::printf("%s\n", p.c_str());
  }
}

bool isAdminVerb(const std::string& verb) {
  return verb == "status" || verb == "check" || verb == "dump" || verb == "hold" ||
         verb == "release" || verb == "compact";
}

// A verb on index `nameText`, by the administration of its engine;
// `shards`: status shows each shard.
int administer(const std::string& verb, const std::string& nameText, bool shards) {
  const QelString name(nameText);
  // The admin is picked by the engine of the named index, so every verb below runs that engine's
  // own code.
  std::unique_ptr<QelIndexAdmin> admin = qelIndexAdminOf(name);
  if (verb == "status") {
    // Another process cannot see what the indexer has taken and not yet
    // committed: that shows in the indexer's own table.
    printStatus(admin->status(name), nameText, shards);
  } else if (verb == "check") {
    std::vector<std::string> problems = admin->check(name);
    for (const std::string& p : problems) std::printf("%s\n", p.c_str());
    // Status 3 when check names any damaged part, each on its own line.
    if (!problems.empty()) return 3;
    std::printf("index %s: every file is intact\n", nameText.c_str());
  } else if (verb == "dump") {
    for (std::int32_t id : admin->dump(name)) std::printf("%d\n", id);
  } else if (verb == "compact") {
    try {
      admin->compact(name);
    } catch (const QelIndexVerbRefused& e) {
      std::fprintf(stderr, "qelidx: %s\n", e.what());
      return 1;
    }
    std::printf("index %s is compacted\n", nameText.c_str());
  } else if (verb == "hold") {
    admin->hold(name);
    std::printf("index %s is held: the indexer takes no work from it until it is released\n",
                nameText.c_str());
  } else if (verb == "release") {
    admin->release(name);
    std::printf("index %s is released: the indexer takes work from it again\n", nameText.c_str());
  }
  return 0;
}

// `qelidx journal-repair WEBSPACE`.
int repairJournal(const std::string& webspace) {
  // The result reports the records kept, the bytes dropped and where the journal was copied as it
  // was, all printed below.
  QelJournalRepairResult r = qelRepairJournal(qelJournalFolder(webspace));
  std::printf(
      "kept %llu records, dropped %llu bytes of damaged frames; the journal as it was is in "
      "%s\n",
      static_cast<unsigned long long>(r.kept), static_cast<unsigned long long>(r.droppedBytes),
      r.damagedCopy.c_str());
  return 0;
}

int run(const std::vector<std::string>& args) {
  // The program name is already dropped from args, so args[0] is the verb.
  const std::string verb = args.empty() ? "" : args[0];
  if (verb == "--help" || verb == "-h") {
    printUsage(stdout);
    return 0;
  }
  if (verb == "--version") {
    std::printf("qelidx %s\n", kQelVersion);
    return 0;
  }
  if (verb.empty()) usage("a verb is needed");
  // These verbs read their own arguments, so they run before the check for exactly one name.
  if (verb == "list") return listIndexes(args);
  if (verb == "create") return createIndex(args);
  if (verb == "search") return search(args);
  if (verb == "doc") return showDoc(args);
  // status is the only admin verb with a flag, and only as its third word: "status NAME --shards".
  if (verb == "status" && args.size() == 3 && args[2] == "--shards") {
    return administer(verb, args[1], true);
  }
  // Every remaining verb takes exactly one name; an unknown verb with one name falls through to
  // the last usage.
  if (args.size() != 2) usage(verb + " takes one name");
  if (isAdminVerb(verb)) return administer(verb, args[1], false);
  if (verb == "docs") return showDocs(args[1]);
  if (verb == "journal") return showJournal(args[1]);
  if (verb == "journal-repair") return repairJournal(args[1]);
  // usage never returns, so the function needs no final return.
  usage("unknown verb \"" + verb + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // argv[0] is left out of the arguments.
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const QelException& e) {
    // Uses the exception's report() for its one line, where qelcollect prints text().
    std::fprintf(stderr, "qelidx: %s\n", e.report().c_str());
    return 1;
  }
}

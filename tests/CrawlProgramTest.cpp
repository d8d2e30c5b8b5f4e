// SPDX-License-Identifier: GPL-2.0-or-later
// qelcollect crawl and put as programs: against the indexer, with the
// indexer down and up again, killed half-way, and two at once on one
// webspace; qelidx docs and doc show what the store holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include "store/QelDocumentStore.h"
#include "tests/FakeIndexer.h"
#include "tests/TestSupport.h"

using qeltest::Child;
using qeltest::FakeIndexer;
using qeltest::runProgram;
using qeltest::TempHome;

namespace {

// `count` small HTML and text files in a few folders below `folder`.
void makeCorpus(const std::string& folder, int count) {
  for (int i = 0; i < count; ++i) {
    // Page i goes to folder part(i % 7) and is named .txt when i is a multiple of 3, .html
    // otherwise, so page 9 becomes part2/page9.txt; every file gets the same small HTML body
    // whatever its name.
    std::filesystem::path p = folder + "/part" + std::to_string(i % 7) + "/page" +
                              std::to_string(i) + (i % 3 ? ".html" : ".txt");
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "<html><title>Page " << i << "</title><body>words of page " << i
                     << "</body></html>\n";
  }
}

std::set<std::int32_t> storedIds() {
  // Opens the store that the qelcollect runs wrote, without creating one, so the ids are what
  // those programs committed.
  QelDocumentStore store(QelDocumentStore::pathFor("qelwebs"), QelDocumentStore::openExisting);
  std::set<std::int32_t> ids;
  // The comma expression inserts the id and then yields true as the callback's result.
  store.forEach([&](const QelDocument& d) { return ids.insert(d.id), true; }, false);
  return ids;
}

}  // namespace

TEST(CrawlProgramTest, CrawlsIntoTheIndexerAndWhatWaitedWhileItWasDownComesNext) {
  TempHome home;
  const std::string docs = home.path() + "/docs";
  makeCorpus(docs, 20);
  ASSERT_EQ(runProgram("qelidx", {"create", "qelwebs"}).status, 0);

  // The indexer is down: stored, not announced, status 1 and why.
  auto r = runProgram("qelcollect", {"crawl", docs});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("crawled 20 files in "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(": 20 new, 0 changed, 0 removed, 0 unchanged, 0 skipped"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("qelcollect: 20 stored changes wait to be announced (cannot connect"),
            std::string::npos)
      << r.output;

  auto indexer = qeltest::startIndexer(home);
  ASSERT_TRUE(indexer);
  // Page 0 is a .txt file (0 % 3 == 0), so rewriting it gives one changed file and 19 unchanged;
  // the 20 that waited go out with it, 20 + 1 = 21 records acknowledged.
  std::ofstream(docs + "/part0/page0.txt") << "changed";
  r = runProgram("qelcollect", {"crawl", docs});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(": 0 new, 1 changed, 0 removed, 19 unchanged"), std::string::npos)
      << r.output;
  // The 20 that waited, then the change.
  EXPECT_NE(r.output.find("21 records acknowledged"), std::string::npos) << r.output;

  // Ids 1 to 20 went to the crawled files, so this put's document gets id 21.
  r = runProgram("qelcollect", {"put", "https://example.org/one", "-"});
  EXPECT_EQ(r.status, 0) << r.output;  // an empty document is text too
  EXPECT_NE(r.output.find("https://example.org/one: document 21, new\n1 record acknowledged"),
            std::string::npos)
      << r.output;
  r = runProgram("qelidx", {"docs", "qelwebs"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("documents 21\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nstored bytes "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("waiting to be announced 0\n"), std::string::npos) << r.output;
  // rfind at position 0 checks that the output starts with the stored content.
  r = runProgram("qelidx", {"doc", "qelwebs", "file://" + docs + "/part0/page0.txt", "--content"});
  EXPECT_EQ(r.output.rfind("changed", 0), 0u) << r.output;
  // The crawl gave id 1 to part0/page0.txt.
  r = runProgram("qelidx", {"doc", "qelwebs", "1"});
  EXPECT_NE(
      r.output.find("id 1\nurl file://" + docs + "/part0/page0.txt\ncontent type text/plain\n"),
      std::string::npos)
      << r.output;
  // No document has id 999, so the lookup ends with status 1.
  r = runProgram("qelidx", {"doc", "qelwebs", "999"});
  EXPECT_EQ(r.status, 1);
  indexer->signal(SIGINT);
  EXPECT_EQ(indexer->waitExit(60), 0);
}

// Killed while it waits for its first OKs: what it had committed waits in
// the store, the rest was never stored; the next crawl stores and announces
// every file.
TEST(CrawlProgramTest, AKilledCrawlLosesNothingTheNextOneAnnounces) {
  TempHome home;
  const std::string docs = home.path() + "/docs";
  makeCorpus(docs, 1200);
  FakeIndexer indexer(home.port());
  // A silent fake indexer takes records and sends no OK, so the crawl is killed while it waits for
  // its first OKs.
  indexer.setSilent(true);
  {
    Child crawl("qelcollect", {"crawl", docs});
    // A record at the indexer means the crawl has committed at least one document.
    ASSERT_TRUE(qeltest::waitUntil([&] { return !indexer.records().empty(); }, 30));
    crawl.signal(SIGKILL);
    crawl.waitExit(10);
  }
  // Strictly between 0 and 1200: part of the corpus was stored before the kill, the rest never
  // was.
  std::size_t first = storedIds().size();
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, 1200u);
  indexer.setSilent(false);
  // Now the indexer answers: the next crawl must store every file, and each stored id must have
  // reached the indexer from either crawl.
  auto r = runProgram("qelcollect", {"crawl", docs}, 60);
  EXPECT_EQ(r.status, 0) << r.output;
  std::set<std::int32_t> ids = storedIds();
  EXPECT_EQ(ids.size(), 1200u);
  std::map<std::int32_t, int> announced = indexer.idCounts();
  for (std::int32_t id : ids) EXPECT_TRUE(announced.count(id)) << id;
}

TEST(CrawlProgramTest, TwoCollectorsCrawlingOneWebspaceAtOnceLoseAndDoubleNothing) {
  TempHome home;
  const std::string docs = home.path() + "/docs";
  makeCorpus(docs, 1500);
  FakeIndexer indexer(home.port());
  // Both crawls run over the same folder and the same webspace at once.
  Child a("qelcollect", {"crawl", docs}), b("qelcollect", {"crawl", docs});
  EXPECT_EQ(a.waitExit(120), 0) << testing::PrintToString(a.lines());
  EXPECT_EQ(b.waitExit(120), 0) << testing::PrintToString(b.lines());
  std::set<std::int32_t> ids = storedIds();
  EXPECT_EQ(ids.size(), 1500u);
  // With 1500 distinct ids, ids starting at 1 and the largest 1500, the ids are exactly 1 to 1500.
  EXPECT_EQ(*ids.rbegin(), 1500);  // no id was given twice or skipped
  std::map<std::int32_t, int> announced = indexer.idCounts();
  for (std::int32_t id : ids) EXPECT_TRUE(announced.count(id)) << id;
}

TEST(CrawlProgramTest, ADamagedStoreOrAMissingFolderEndsWithOneLine) {
  TempHome home;
  std::filesystem::create_directories(home.path() + "/webspace/qelwebs");
  // 5000 bytes of 'x' where the store expects a database file.
  home.writeFile("webspace/qelwebs/documents.db", std::string(5000, 'x'));
  std::filesystem::create_directories(home.path() + "/docs");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  // Status 1 for a store or folder that fails while running, 2 for bad arguments; "d" is never
  // created, so those cases are refused before any folder is looked at.
  const Case cases[] = {
      {{"crawl", home.path() + "/docs"},
       1,
       "qelcollect: document store " + home.path() +
           "/webspace/qelwebs/documents.db: file is not a database\n"},
      {{"crawl", home.path() + "/none", "--webspace", "other"},
       1,
       "qelcollect: " + home.path() + "/none: No such file or directory\n"},
      {{"crawl"}, 2, "qelcollect: crawl needs at least one folder\n"},
      {{"crawl", "d", "--max-size", "0"}, 2, "qelcollect: size \"0\" is not a number from 1"},
      {{"crawl", "d", "--exclude", ""}, 2, "qelcollect: --exclude needs a pattern\n"},
      {{"crawl", "d", "--include"}, 2, "qelcollect: --include needs a value\n"},
      {{"crawl", "d", "--ack"}, 2, "qelcollect: unknown option \"--ack\"\n"},  // a send option
      {{"put", "u", "f", "--checksum"}, 2, "qelcollect: unknown option \"--checksum\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = runProgram("qelcollect", c.args);
    EXPECT_EQ(r.status, c.status);
    // The output must start with the expected line; some expected lines are only a prefix and end
    // without a newline.
    EXPECT_EQ(r.output.rfind(c.line, 0), 0u) << r.output;
  }
}

// A webspace name that is no single folder is refused before anything is
// written: one line naming the option, status 2, no store anywhere.
TEST(CrawlProgramTest, AWebspaceThatIsNoFolderNameIsRefusedAndNothingIsWritten) {
  TempHome home;
  const std::string docs = home.path() + "/docs";
  makeCorpus(docs, 2);
  struct Case {
    std::string name;
    std::string line;
  };
  // Names with a path separator, the two dot names, an empty name, and one byte over the 64-byte
  // limit.
  const Case cases[] = {
      {"../x", "--webspace \"../x\" may hold only letters"},
      {"..", "--webspace is not a folder name (\"..\")"},
      {".", "--webspace is not a folder name (\".\")"},
      {"a/b", "--webspace \"a/b\" may hold only letters"},
      {home.path() + "/abs", "--webspace \"" + home.path() + "/abs\" may hold only letters"},
      {"", "--webspace is empty"},
      {std::string(65, 'w'), "--webspace is longer than 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each name is tried with crawl and with put, the put naming an existing corpus file.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"crawl", docs, "--webspace", c.name},
          std::vector<std::string>{"put", "https://example.org/a", docs + "/part1/page1.html",
                                   "--webspace", c.name}}) {
      auto r = runProgram("qelcollect", args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.output.rfind("qelcollect: " + c.line, 0), 0u) << r.output;
      // A single newline means the refusal is the whole output.
      EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    }
  }
  // The whole home is searched, so no store was created in any folder, including one reached
  // through "..".
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
    EXPECT_NE(e.path().filename(), "documents.db") << e.path();
  }
}

// A person at a terminal sees the progress line; a pipe gets none.
TEST(CrawlProgramTest, ProgressLineOnlyOnATerminal) {
  TempHome home;
  const std::string docs = home.path() + "/docs";
  makeCorpus(docs, 30);
  FakeIndexer indexer(home.port());
  // runProgram reads the output through a pipe, so no progress line may appear.
  auto piped = runProgram("qelcollect", {"crawl", docs});
  EXPECT_EQ(piped.status, 0) << piped.output;
  EXPECT_EQ(piped.output.find("files seen"), std::string::npos) << piped.output;
  // script(1) gives the program a terminal of its own; all is unchanged now.
  auto tty = runProgram("/usr/bin/script",
                        {"-qec", qeltest::program("qelcollect") + " crawl " + docs, "/dev/null"});
  EXPECT_EQ(tty.status, 0) << tty.output;
  // "\r\033[K" moves to the start of the line and clears it, so each progress update overwrites
  // the last.
  EXPECT_NE(tty.output.find("\r\033[K30 files seen, 0 stored, 0 announced, "), std::string::npos)
      << tty.output;
}

// SPDX-License-Identifier: GPL-2.0-or-later
// The text engine through the programs: a folder crawled into the
// webspace's store, indexed by the running indexer and found by
// `qelidx search`; the search's outputs and failures; an index that another
// webspace names.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/TestSupport.h"
#include "tests/TinyPdf.h"

namespace {

using qeltest::runProgram;

// Creates the parent folders first, so nested paths such as docs/sub/notes.txt can be written; the
// temporary stream is flushed and closed at the end of the statement.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Copies the whole file through its stream buffer; if the file cannot be opened, nothing is copied
// and the result is empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

TEST(TextSearchProgramTest, CrawledDocumentsBecomeSearchable) {
  qeltest::TempHome home;
  const std::string docs = home.path() + "/docs";
  writeFile(docs + "/fox.html",
            "<html><head><title>The Fox</title></head><body><h1>Foxes</h1>"
            "<p>The quick brown fox jumps over the lazy dog.</p></body></html>");
  writeFile(docs + "/sub/notes.txt", "Notes about \"quoted\" gardening\tand\\ <tools>.\n");
  writeFile(docs + "/broken.html", "<p>unclosed <b>markup <div>still searchable");
  writeFile(docs + "/manual.pdf", qeltest::tinyPdf("Otter Handbook", {"River otters swim far"}));
  // The index is made before the indexer starts, so the search just below runs against an index
  // that has no database yet.
  ASSERT_EQ(runProgram("qelidx", {"create", "qelwebs"}).status, 0);
  // Before the indexer's first start there is no database yet: no hits,
  // and no failure.
  auto before = runProgram("qelidx", {"search", "qelwebs", "fox"});
  EXPECT_EQ(before.status, 0) << before.output;
  EXPECT_NE(before.output.find("no document of index qelwebs matches fox"), std::string::npos)
      << before.output;
  // The indexer runs before the crawl, so it indexes whatever the collector puts into the store.
  auto indexer = qeltest::startIndexer(home);
  ASSERT_TRUE(indexer);
  auto crawl = runProgram("qelcollect", {"crawl", docs, "--base-url", "http://docs/"});
  ASSERT_EQ(crawl.status, 0) << crawl.output;
  // Four documents are expected: fox.html, sub/notes.txt, broken.html and manual.pdf. The status
  // is polled until it reports them, with 120 as the deadline.
  ASSERT_TRUE(qeltest::waitUntil(
      [] {
        return runProgram("qelidx", {"status", "qelwebs"}).output.find("primary 4") !=
               std::string::npos;
      },
      120))
      << runProgram("qelidx", {"status", "qelwebs"}).output;

  // One command line, the exit status it must end with, and a piece of text its output must
  // contain.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string words;
  };
  // Usage errors such as an unparsable query or a bad --limit end with status 2, and an unknown
  // index ends with 1. In the gardening cases, --json escapes the quotes and backslash and turns
  // the angle brackets into entities, with the hit in <b>. The plain output keeps the text as
  // written and puts the hit in square brackets. Offset 1 skips the single fox hit, which gives "0
  // of about 1 match".
  const Case cases[] = {
      {{"search", "qelwebs", "brown", "fox"}, 0, "1. "},
      {{"search", "qelwebs", "\"brown fox\""}, 0, "http://docs/fox.html"},
      {{"search", "qelwebs", "jumping"}, 0, "The Fox"},  // stemmed
      {{"search", "qelwebs", "searchable"}, 0, "1 of about 1 match in "},
      {{"search", "qelwebs", "fox", "--json"}, 0, "{\"rank\":1,\"id\":"},
      {{"search", "qelwebs", "gardening", "--json"},
       0,
       "\"snippet\":\"Notes about \\\"quoted\\\" "
       "<b>gardening</b> and\\\\ &lt;tools&gt;.\"}"},
      {{"search", "qelwebs", "gardening"},
       0,
       "   Notes about \"quoted\" [gardening] and\\ <tools>.\n"},
      {{"search", "qelwebs", "fox", "--offset", "1"}, 0, "0 of about 1 match"},
      {{"search", "qelwebs", "otters"}, 0, "http://docs/manual.pdf"},  // a PDF's text
      {{"search", "qelwebs", "swim"}, 0, "Otter Handbook"},            // and its title
      {{"search", "qelwebs", "zebra"}, 0, "no document of index qelwebs matches zebra"},
      {{"search", "qelwebs", "fox", "AND"}, 2, "cannot be parsed: Syntax: <expression> AND"},
      {{"search", "qelwebs", "fox", "--limit", "x"}, 2, "--limit takes a whole number"},
      {{"search", "nosuch", "fox"}, 1, "there is no text index nosuch"},
      {{"list"}, 0, "qelwebs text english"},
      {{"status", "qelwebs"}, 0, "engine text\nlanguage english\nwebspace qelwebs\navailable Y"},
      {{"check", "qelwebs"}, 0, "every file is intact"},
  };
  for (const Case& c : cases) {
    // Labels each case by its first and last argument, for example "search --json", so a failure
    // shows which case it was.
    SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 1]);
    auto r = runProgram("qelidx", c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.words), std::string::npos) << r.output;
  }
  // The indexer is stopped cleanly, with exit status 0, before the configuration is edited for the
  // second webspace.
  indexer->signal(SIGINT);
  EXPECT_EQ(indexer->waitExit(60), 0);

  // Another webspace that names the same index is refused at its start.
  const std::string ini = readFile(home.path() + "/qel.ini");
  // Keeps every line after the first, so the new [otherwebs] section repeats the remaining
  // settings, including the index name.
  std::string other = ini.substr(ini.find('\n') + 1);
  home.writeFile("qel.ini", ini + "[otherwebs]\n" + other);
  auto r = runProgram("qelindexer", {"otherwebs"});
  // Only the low byte of the error number reaches the exit status: 1026 & 0xFF is 2.
  EXPECT_EQ(r.status, 1026 & 0xFF) << r.output;
  EXPECT_NE(r.output.find("TextSearch error 1026: text-search index qelwebs holds the documents "
                          "of webspace qelwebs, so webspace otherwebs cannot use it"),
            std::string::npos)
      << r.output;
}

// kill -9 while the indexer indexes (between two shards' commits, too),
// then a start again: every crawled document becomes searchable, none
// twice.
class KilledWhileIndexing : public ::testing::TestWithParam<int> {};

// The parameter is the shard count given to create.
TEST_P(KilledWhileIndexing, LosesNoDocument) {
  qeltest::TempHome home;
  const std::string docs = home.path() + "/docs";
  // Three thousand documents give the indexer enough work that the kill lands while indexing is
  // still going on.
  constexpr int kDocs = 3000;
  for (int i = 0; i < kDocs; ++i) {
    writeFile(docs + "/d" + std::to_string(i) + ".html",
              "<title>Page " + std::to_string(i) + "</title><p>common word w" + std::to_string(i) +
                  " and some more text to index</p>");
  }
  ASSERT_EQ(
      runProgram("qelidx", {"create", "qelwebs", "--shards", std::to_string(GetParam())}).status,
      0);
  // Reads the status output word by word and returns the number that follows "primary". It returns
  // -1 when there is no such word, so a failed status never compares equal to kDocs.
  auto primary = [] {
    std::istringstream in(runProgram("qelidx", {"status", "qelwebs"}).output);
    for (std::string word; in >> word;) {
      long n = 0;
      if (word == "primary" && in >> n) return n;
    }
    return -1L;
  };
  {
    auto indexer = qeltest::startIndexer(home);
    ASSERT_TRUE(indexer);
    auto crawl = runProgram("qelcollect", {"crawl", docs, "--base-url", "http://docs/"}, 120);
    ASSERT_EQ(crawl.status, 0) << crawl.output;
    // Killed at once, or as soon as the first documents are searchable.
    qeltest::waitUntil([&] { return primary() > 0; }, 60);
    // SIGKILL gives the indexer no chance to commit or clean up, unlike the SIGINT used elsewhere.
    indexer->signal(SIGKILL);
    indexer->waitExit(30);
  }
  auto indexer = qeltest::startIndexer(home);
  ASSERT_TRUE(indexer);
  // The restarted indexer must reach exactly kDocs. Any lost document keeps the count below it,
  // and the wait then times out.
  ASSERT_TRUE(qeltest::waitUntil([&] { return primary() == kDocs; }, 180)) << primary();
  // The sample covers the first, second, middle and last ids, so with four shards it reaches more
  // than one shard.
  for (int i : {0, 1, 777, 1500, kDocs - 1}) {
    auto r = runProgram("qelidx", {"search", "qelwebs", "w" + std::to_string(i)});
    EXPECT_NE(r.output.find("http://docs/d" + std::to_string(i) + ".html"), std::string::npos)
        << r.output;
    // Exactly one match shows that the document was not indexed twice.
    EXPECT_NE(r.output.find("1 of about 1 match "), std::string::npos) << r.output;
  }
  // The dump prints one id per line, so a line count of kDocs means no document is missing or
  // repeated.
  std::istringstream dump(runProgram("qelidx", {"dump", "qelwebs"}).output);
  long ids = 0;
  for (std::string line; std::getline(dump, line);) ++ids;
  EXPECT_EQ(ids, kDocs);
  indexer->signal(SIGINT);
  EXPECT_EQ(indexer->waitExit(60), 0);
}

// The two instances are named "1Shards" and "4Shards" after their parameter.
INSTANTIATE_TEST_SUITE_P(TextSearchProgramTest, KilledWhileIndexing, ::testing::Values(1, 4),
                         [](const auto& p) { return std::to_string(p.param) + "Shards"; });

// An index of several shards through the tool: made, indexed by the
// running indexer, shown, searched, dumped, checked and compacted as one.
TEST(TextSearchProgramTest, AShardedIndexThroughTheTool) {
  qeltest::TempHome home;
  const std::string docs = home.path() + "/docs";
  for (int i = 0; i < 10; ++i) {
    writeFile(docs + "/d" + std::to_string(i) + ".html", "<title>Page " + std::to_string(i) +
                                                             "</title><p>shared word w" +
                                                             std::to_string(i) + "</p>");
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string words;
  };
  // Each refusal ends with status 2: zero and 65 fall outside 1 to 64, "two" is not a number, and
  // an ids index takes no shards at all.
  const Case refused[] = {
      {{"create", "bad", "--shards", "0"}, 2, "--shards takes a whole number from 1 to 64"},
      {{"create", "bad", "--shards", "65"}, 2, "--shards takes a whole number from 1 to 64"},
      {{"create", "bad", "--shards", "two"}, 2, "--shards takes a whole number from 1 to 64"},
      {{"create", "bad", "--engine", "ids", "--shards", "2"}, 2, "an ids index has no shards"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.args.back());
    auto r = runProgram("qelidx", c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.words), std::string::npos) << r.output;
  }
  // None of the refused creates left an index folder behind.
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/index/bad"));
  auto made = runProgram("qelidx", {"create", "qelwebs", "--shards", "3"});
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_NE(made.output.find("3 shards"), std::string::npos) << made.output;
  // The info file records the shard count on a line of its own.
  EXPECT_NE(readFile(home.path() + "/index/qelwebs/info").find("\nshards=3\n"), std::string::npos);
  auto before = runProgram("qelidx", {"search", "qelwebs", "shared"});
  EXPECT_NE(before.output.find("no document of index qelwebs matches shared"), std::string::npos)
      << before.output;

  auto indexer = qeltest::startIndexer(home);
  ASSERT_TRUE(indexer);
  ASSERT_EQ(runProgram("qelcollect", {"crawl", docs, "--base-url", "http://docs/"}).status, 0);
  ASSERT_TRUE(qeltest::waitUntil(
      [] {
        return runProgram("qelidx", {"status", "qelwebs"}).output.find("primary 10") !=
               std::string::npos;
      },
      120))
      << runProgram("qelidx", {"status", "qelwebs"}).output;
  // Ids 1 to 10 are split over three shards as (id - 1) % 3. Shard 0, in folder xapian, holds 1,
  // 4, 7 and 10, which is four documents. Shards 1 and 2 hold three each. Compaction is refused
  // with status 1 while the indexer holds the index.
  const Case cases[] = {
      {{"status", "qelwebs"}, 0, "shards 3\navailable Y\nprimary 10\n"},
      {{"status", "qelwebs", "--shards"},
       0,
       "shard 0 " + home.path() + "/index/qelwebs/xapian: 4 documents"},
      {{"status", "qelwebs", "--shards"}, 0, "/xapian-1: 3 documents"},
      {{"status", "qelwebs", "--shards"}, 0, "/xapian-2: 3 documents"},
      {{"search", "qelwebs", "shared"}, 0, "10 of about 10 matches"},
      {{"search", "qelwebs", "w7"}, 0, "http://docs/d7.html"},
      {{"dump", "qelwebs"}, 0, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n"},
      {{"check", "qelwebs"}, 0, "every file is intact"},
      {{"compact", "qelwebs"}, 1, "an indexer runs on it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto r = runProgram("qelidx", c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.words), std::string::npos) << r.output;
  }
  // The indexer must end before compaction can run.
  indexer->signal(SIGINT);
  EXPECT_EQ(indexer->waitExit(60), 0);
  auto compacted = runProgram("qelidx", {"compact", "qelwebs"});
  EXPECT_EQ(compacted.status, 0) << compacted.output;
  auto after = runProgram("qelidx", {"search", "qelwebs", "shared"});
  // After compaction, the search must still find all ten documents.
  EXPECT_NE(after.output.find("10 of about 10 matches"), std::string::npos) << after.output;
}

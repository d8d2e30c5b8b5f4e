// SPDX-License-Identifier: GPL-2.0-or-later
// The collector of local documents, run in this process against a fake
// indexer: what a crawl stores and announces after changes, additions and
// removals; the files it skips and goes on after; an indexer that is down;
// and a store that fails half-way. Also the content types and URLs of files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "collector/QelCrawlFilter.h"
#include "collector/QelCrawler.h"
#include "collector/QelDocumentFiles.h"
#include "kernel/os/QelFile.h"
#include "tests/FakeIndexer.h"
#include "tests/TestSupport.h"
#include "tests/TinyPdf.h"

using qeltest::FakeIndexer;
using qeltest::TempHome;

// By name, then checked by content; an --include makes any name a
// candidate for text.
TEST(DocumentFilesTest, TypesByNameAndContent) {
  struct Case {
    std::string name;
    std::string start;
    bool included;
    std::string type;  // "" not a document
  };
  const Case cases[] = {
      {"a.html", "<html>", false, "text/html"},
      {"A.HTM", "<p>", false, "text/html"},
      {"a.xhtml", "<?xml version=\"1.0\"?><html>", false, "text/html"},
      {"a.html", "caf\xe9 in Latin-1", false, "text/html"},                     // any encoding
      {"a.html", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), false, ""},  // binary
      {"notes.txt", "plain", false, "text/plain"},
      {"page.txt", "\xEF\xBB\xBF  <!DOCTYPE html><html>", false, "text/html"},  // HTML inside
      {"page.txt", "<HTML><body>", false, "text/html"},
      {"notes.txt", "a <b>tag</b> later", false, "text/plain"},
      {"notes.txt", std::string("a\0b", 3), false, ""},
      {"README.md", "# Title", false, "text/markdown"},
      {"x.markdown", "text", false, "text/markdown"},
      {"manual.pdf", "%PDF-1.4\n", false, "application/pdf"},
      {"manual.PDF", "junk before %PDF-1.7", false, "application/pdf"},
      {"fake.pdf", "<html>", false, ""},
      {"README", "just words, caf\xc3\xa9", false, "text/plain"},
      {"latin1", "caf\xe9", false, ""},
      {"searchindex.js", "Search.setIndex({})", false, ""},
      {"style.css", "p { }", false, ""},
      {"data.json", "{}", false, ""},
      {"feed.xml", "<rss/>", false, ""},
      {"logo.svg", "<svg/>", false, ""},
      {"app.js.map", "{}", false, ""},
      {"script.sh", "#!/bin/sh\n", false, ""},
      {"script.py", "print(1)\n", true, "text/plain"},  // --include '**/*.py'
      {"blob.bin", std::string("\0\1", 2), true, ""},   // included, still binary
      {"image.png", "\x89PNG\r\n\x1a\n", false, ""},
      {"cut", std::string(kTextSniffBytes - 2, 'a') + "\xe2\x82", false,
       "text/plain"},  // cut by the sniff
      {"short", "ends in the middle of \xe2\x82", false, ""},
      {"overlong", "\xc0\xaf", false, ""},
      {"empty", "", false, "text/plain"},
      {"dir.d/file", "x", false, "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.start);
    QelDocumentType t = qelDocumentType(c.name, c.start, c.included);
    EXPECT_EQ(t.contentType, c.type);
    EXPECT_EQ(t.why.empty(), t.document());
  }
}

TEST(DocumentFilesTest, Globs) {
  struct Case {
    std::string glob, path;
    bool match;
  };
  const Case cases[] = {
      {"*.js", "a.js", true},
      {"*.js", "a/b.js", false},  // '*' stays in one name
      {"_sources/**", "_sources/a/b.txt", true},
      {"_sources/**", "_sources", false},
      {"**/*.py", "a.py", true},  // "**/" may be no folder
      {"**/*.py", "a/b/c.py", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a**", "a/b/c", true},
      {"?.txt", "a.txt", true},
      {"?.txt", "/.txt", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[ab", "[ab", true},  // an unclosed class is a character
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qelGlobMatch(c.glob, c.path), c.match) << c.glob << " on " << c.path;
  }
}

// The last rule that matches a file or one of its folders decides.
TEST(DocumentFilesTest, FilterRulesLastMatchWins) {
  using V = QelCrawlFilter::Verdict;
  struct Case {
    std::vector<std::pair<bool, std::string>> rules;  // include?, glob
    std::string path;
    V verdict;
  };
  const Case cases[] = {
      {{}, "a.html", V::none},
      {{{false, "_sources/**"}}, "_sources/a.txt", V::exclude},
      {{{false, "_sources/**"}}, "x/_sources/a.txt", V::none},    // anchored at the root
      {{{false, "_sources"}}, "x/_sources/a/b.txt", V::exclude},  // a name at any depth
      {{{false, "/_sources"}}, "x/_sources/a.txt", V::none},
      {{{false, "*.txt"}, {true, "keep.txt"}}, "d/keep.txt", V::include},
      {{{true, "keep.txt"}, {false, "*.txt"}}, "d/keep.txt", V::exclude},
      {{{true, "**/*.py"}, {false, "build/"}}, "build/x.py", V::exclude},
      {{{false, "build/"}, {true, "**/*.py"}}, "build/x.py", V::include},
      {{{false, "page/"}}, "page", V::none},  // a trailing '/' is for folders
      {{{false, "page/"}}, "page/x.html", V::exclude},
  };
  for (const Case& c : cases) {
    QelCrawlFilter f;
    for (const auto& [include, glob] : c.rules) f.add(include, glob);
    EXPECT_EQ(f.verdict(c.path), c.verdict) << c.path;
  }
}

TEST(DocumentFilesTest, Urls) {
  struct Case {
    std::string base, folder, relative, url;
  };
  const Case cases[] = {
      {"", "/srv/docs", "a/b.html", "file:///srv/docs/a/b.html"},
      {"", "/srv/my docs", "100%.txt", "file:///srv/my%20docs/100%25.txt"},
      {"https://example.org/doc", "/x", "a b/c#d?.html",
       "https://example.org/doc/a%20b/c%23d%3F.html"},
      {"https://example.org/doc/", "/x", "caf\xc3\xa9.txt",
       "https://example.org/doc/caf%C3%A9.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(qelDocumentUrl(c.base, c.folder, c.relative), c.url);
}

namespace {

struct CrawlFixture : ::testing::Test {
  TempHome home;
  std::string docs = home.path() + "/docs";
  std::unique_ptr<QelDocumentStore> store;

  void SetUp() override {
    std::filesystem::create_directories(docs);
    store = std::make_unique<QelDocumentStore>(QelDocumentStore::pathFor("qelwebs"),
                                               QelDocumentStore::openOrCreate);
  }
  void TearDown() override { clearFileFaultsForTesting(); }

  void write(const std::string& relative, const std::string& content) {
    std::filesystem::path p = docs + "/" + relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  QelCrawlReport crawl(int port, const std::string& folder) {
    QelCrawlOptions options;
    options.folders = {folder};
    return crawl(port, options);
  }
  QelCrawlReport crawl(int port, QelCrawlOptions options = {}, std::string* failure = nullptr) {
    if (options.folders.empty()) options.folders = {docs};
    QelAnnouncer announcer("127.0.0.1", [port] { return port; });
    QelCrawler crawler(*store, announcer, options, stderr);
    QelCrawlReport r = crawler.run();
    if (failure) *failure = announcer.failure();
    return r;
  }
  std::int32_t idOf(const std::string& relative) {
    auto d = store->getByUrl("file://" + docs + "/" + relative);
    return d ? d->id : 0;
  }
};

using Records = std::vector<std::pair<std::int32_t, int>>;
Records sorted(const std::vector<FakeIndexer::Record>& records, std::size_t from = 0) {
  Records out;
  for (std::size_t i = from; i < records.size(); ++i)
    out.emplace_back(records[i].id, records[i].kind);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST_F(CrawlFixture, AnnouncesWhatIsNewChangedAndGoneAndNothingElse) {
  FakeIndexer indexer(home.port());
  write("index.html", "<title>Start</title>");
  write("guide/one.html", "<p>one</p>");
  write("guide/two.txt", "two");
  QelCrawlReport r = crawl(home.port());
  EXPECT_EQ(r.summary().substr(r.summary().find(':')),
            ": 3 new, 0 changed, 0 removed, 0 unchanged, 0 skipped (not a document: 0, excluded: "
            "0, unreadable: 0, larger than the limit: 0)");
  const std::int32_t index = idOf("index.html"), one = idOf("guide/one.html"),
                     two = idOf("guide/two.txt");
  EXPECT_EQ(sorted(indexer.records()), (Records{{index, 3}, {one, 3}, {two, 3}}));
  EXPECT_EQ(r.acknowledged, 3u);

  std::size_t seen = indexer.records().size();
  r = crawl(home.port());  // nothing changed: nothing announced
  EXPECT_EQ(r.unchanged, 3u);
  EXPECT_EQ(indexer.records().size(), seen);

  write("guide/one.html", "<p>one, changed</p>");
  write("guide/three.html", "<p>three</p>");
  std::filesystem::remove(docs + "/guide/two.txt");
  r = crawl(home.port());
  EXPECT_EQ(r.added, 1u);
  EXPECT_EQ(r.changed, 1u);
  EXPECT_EQ(r.removed, 1u);
  EXPECT_EQ(r.unchanged, 1u);
  EXPECT_EQ(sorted(indexer.records(), seen),
            (Records{{one, 4}, {two, 4}, {idOf("guide/three.html"), 3}}));
  EXPECT_FALSE(store->get(two));
  EXPECT_EQ(store->summary().waiting, 0u);
}

// Documents by default, the rules change that, and what a later crawl
// excludes or no longer takes leaves the store as a deleted file does.
TEST_F(CrawlFixture, TakesDocumentsAndWhatIsExcludedLaterLeavesTheStore) {
  FakeIndexer indexer(home.port());
  write("index.html", "<title>Start</title>");
  write("notes.md", "# Notes");
  write("_sources/index.rst.txt", "Start\n=====");
  write("_static/searchindex.js", "Search.setIndex({})");
  write("_static/basic.css", "p { }");
  write("tools/run.py", "print(1)");
  QelCrawlOptions options;
  options.filter.add(true, "**/*.py");
  QelCrawlReport r = crawl(home.port(), options);
  EXPECT_EQ(r.added, 4u);
  EXPECT_EQ(r.notDocument, 2u);
  EXPECT_EQ(store->getByUrl("file://" + docs + "/notes.md")->contentType, "text/markdown");
  const std::int32_t source = idOf("_sources/index.rst.txt"), script = idOf("tools/run.py");
  ASSERT_NE(source, 0);
  ASSERT_NE(script, 0);

  std::size_t seen = indexer.records().size();
  options.filter = QelCrawlFilter();
  options.filter.add(false, "_sources/**");
  r = crawl(home.port(), options);
  EXPECT_EQ(r.excluded, 1u);
  EXPECT_EQ(r.notDocument, 3u);  // the script is no document without its rule
  EXPECT_EQ(r.removed, 2u);
  EXPECT_EQ(r.unchanged, 2u);
  EXPECT_EQ(sorted(indexer.records(), seen), (Records{{source, 4}, {script, 4}}));
  EXPECT_NE(r.summary().find("4 skipped (not a document: 3, excluded: 1, "), std::string::npos)
      << r.summary();
}

TEST_F(CrawlFixture, SkipsWhatItCannotStoreCountsItAndGoesOn) {
  FakeIndexer indexer(home.port());
  write("good.html", "<p>good</p>");
  write("latin1.html", "<p>caf\xe9</p>");  // stored as it is
  write("image.png", std::string("\x89PNG\0\0", 6));
  write("nul.txt", std::string("a\0b", 3));
  write("big.txt", std::string(300, 'b'));
  write("broken.txt", "cannot be read");
  ::symlink("nowhere", (docs + "/dangling.html").c_str());
  ::symlink("..", (docs + "/loop").c_str());  // a link to a folder: not followed
  ::mkfifo((docs + "/pipe").c_str(), 0644);
  std::string deep;
  for (int i = 0; i < 9; ++i) deep += std::string(250, 'd') + "/";
  write(deep + "far.txt", "far away");
  addFileFaultForTesting({QelFileCall::read, 1, EIO, false, true, "broken.txt"});
  QelCrawlOptions options;
  options.maxSize = 200;
  QelCrawlReport r = crawl(home.port(), options);
  EXPECT_EQ(r.added, 2u);
  EXPECT_EQ(r.notDocument, 3u);  // the image, the NUL bytes, the pipe
  EXPECT_EQ(r.unreadable, 2u);   // the read error, the dangling link
  EXPECT_EQ(r.tooLarge, 1u);
  EXPECT_EQ(r.urlTooLong, 1u);
  EXPECT_EQ(r.files, 9u);
  EXPECT_NE(r.summary().find(", URL too long: 1)"), std::string::npos) << r.summary();
  EXPECT_EQ(store->getByUrl("file://" + docs + "/latin1.html")->content, "<p>caf\xe9</p>");
  EXPECT_EQ(indexer.records().size(), 2u);

  // A file that cannot be read now is not gone: its stored document stays.
  clearFileFaultsForTesting();
  crawl(home.port(), options);
  ASSERT_NE(idOf("broken.txt"), 0);
  addFileFaultForTesting({QelFileCall::read, 1, EIO, false, true, "broken.txt"});
  r = crawl(home.port(), options);
  EXPECT_EQ(r.removed, 0u);
  EXPECT_NE(idOf("broken.txt"), 0);
}

TEST_F(CrawlFixture, WhatAnIndexerThatIsDownMissedTheNextCrawlAnnounces) {
  write("a.html", "a");
  write("b.txt", "b");
  std::string failure;
  QelCrawlReport r = crawl(home.port(), {}, &failure);  // nothing listens
  EXPECT_EQ(r.added, 2u);
  EXPECT_NE(failure.find("Connection refused"), std::string::npos) << failure;
  EXPECT_EQ(store->summary().waiting, 2u);

  FakeIndexer indexer(home.port());
  r = crawl(home.port(), {}, &failure);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(r.unchanged, 2u);
  EXPECT_EQ(r.acknowledged, 2u);
  EXPECT_EQ(sorted(indexer.records()), (Records{{idOf("a.html"), 3}, {idOf("b.txt"), 3}}));
  EXPECT_EQ(store->summary().waiting, 0u);
}

TEST_F(CrawlFixture, AStoreThatFailsEndsTheCrawlAtItsFileAndNothingUncommittedIsAnnounced) {
  FakeIndexer indexer(home.port());
  write("first/a.html", "a");
  write("second/b.html", "b");
  crawl(home.port(), docs + "/first");
  ASSERT_EQ(indexer.records().size(), 1u);
  addFileFaultForTesting({QelFileCall::write, 1, ENOSPC, false, true, "documents.db"});
  try {
    crawl(home.port(), docs + "/second");
    ADD_FAILURE() << "the crawl went on";
  } catch (const QelExcStoreError& e) {
    EXPECT_NE(
        std::string(e.text()).find("database or disk is full (at " + docs + "/second/b.html)"),
        std::string::npos)
        << e.text();
  }
  clearFileFaultsForTesting();
  EXPECT_EQ(indexer.records().size(), 1u);
  EXPECT_EQ(idOf("second/b.html"), 0);
  EXPECT_NE(idOf("first/a.html"), 0);
}

// A file whose stamp is the stored one is not read (a read would fail
// here); one whose stamp was taken within 2 s of its modification (racy)
// is read and its change seen although its stamp is the same; --checksum
// reads every file.
TEST_F(CrawlFixture, UnchangedFilesAreNotReadUnlessTheirStampIsRacy) {
  FakeIndexer indexer(home.port());
  write("a.txt", "version 1");
  crawl(home.port());
  const std::string url = "file://" + docs + "/a.txt";
  const QelFileStamp stamp = qelFileStamp(docs + "/a.txt");
  // The stored document as a crawl made it long after the file was written,
  // so its stamp can be trusted.
  auto storeAs = [&](const std::string& content, std::int64_t fetchedNs) {
    QelDocument d = *store->getByUrl(url);
    d.content = content;
    d.fetchedNs = fetchedNs;
    d.fileSize = static_cast<std::int64_t>(stamp.size);
    d.modifiedNs = stamp.modifiedNs;
    d.changedNs = stamp.changedNs;
    d.inode = stamp.inode;
    store->put(d);
    store->announced(store->waiting(10));
  };
  storeAs("version 1", stamp.modifiedNs + 3'000'000'000);
  addFileFaultForTesting({QelFileCall::read, 1, EIO, false, true, "a.txt"});
  QelCrawlReport r = crawl(home.port());
  EXPECT_EQ(r.unchanged, 1u);
  EXPECT_EQ(r.notRead, 1u);
  EXPECT_EQ(r.unreadable, 0u);
  clearFileFaultsForTesting();

  // The same stamp, but read within 2 s of the modification: the content
  // may have changed after that read with no new stamp, so it is read.
  storeAs("version 0, same stamp", stamp.modifiedNs + 1'000'000'000);
  r = crawl(home.port());
  EXPECT_EQ(r.changed, 1u);
  EXPECT_EQ(r.notRead, 0u);
  EXPECT_EQ(store->getByUrl(url)->content, "version 1");

  // A trusted stamp and other content: only --checksum reads it.
  storeAs("version 0, trusted stamp", stamp.modifiedNs + 3'000'000'000);
  r = crawl(home.port());
  EXPECT_EQ(r.notRead, 1u);
  QelCrawlOptions options;
  options.checksum = true;
  r = crawl(home.port(), options);
  EXPECT_EQ(r.changed, 1u);
  EXPECT_EQ(store->getByUrl(url)->content, "version 1");
}

// A PDF's text and title are stored as text/plain; a PDF that the
// extraction cannot read, or whose child crashes or hangs, is skipped with
// one line, and the crawl stores the rest.
TEST_F(CrawlFixture, PdfsAreStoredAsTheirTextAndOneThatFailsIsSkippedWithOneLine) {
  FakeIndexer indexer(home.port());
  write("manual.pdf", qeltest::tinyPdf("The Manual", {"first page words", "second page words"}));
  write("untitled.pdf", qeltest::tinyPdf("", {"Opening line of it"}));
  write("broken.pdf", "%PDF-1.4\nnothing a reader can use");
  write("page.html", "<p>page</p>");
  struct Case {
    const char* what;
    QelPdfFault fault;
    int timeoutMillis;
    std::string manualWhy;  // "" stored
  };
  const Case cases[] = {
      {"no fault", QelPdfFault::none, 10000, ""},
      {"the child aborts", QelPdfFault::abort, 10000, "PDF text: crashed (Aborted)"},
      {"the child hangs", QelPdfFault::sleep, 300, "PDF text: took longer than 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store = nullptr;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      qelRemoveFile(QelDocumentStore::pathFor("qelwebs") + suffix);
    }
    store = std::make_unique<QelDocumentStore>(QelDocumentStore::pathFor("qelwebs"),
                                               QelDocumentStore::openOrCreate);
    QelCrawlOptions options;
    options.folders = {docs};
    options.pdf.faultForTesting = c.fault;
    options.pdf.timeoutMillis = c.timeoutMillis;
    std::FILE* messages = std::tmpfile();
    QelAnnouncer announcer("127.0.0.1", [this] { return home.port(); });
    QelCrawlReport r = QelCrawler(*store, announcer, options, messages).run();
    std::rewind(messages);
    std::string lines;
    for (int ch; (ch = std::fgetc(messages)) != EOF;) lines.push_back(static_cast<char>(ch));
    std::fclose(messages);

    EXPECT_NE(idOf("page.html"), 0);
    EXPECT_EQ(r.pdfs, 3u);
    if (c.manualWhy.empty()) {
      EXPECT_EQ(r.added, 3u);
      EXPECT_EQ(r.unreadable, 1u);
      std::optional<QelDocument> manual = store->getByUrl("file://" + docs + "/manual.pdf");
      ASSERT_TRUE(manual);
      EXPECT_EQ(manual->contentType, "text/plain");
      EXPECT_EQ(manual->title, "The Manual");
      EXPECT_NE(manual->content.find("first page words"), std::string::npos) << manual->content;
      EXPECT_NE(manual->content.find("second page words"), std::string::npos);
      EXPECT_EQ(store->getByUrl("file://" + docs + "/untitled.pdf")->title, "Opening line of it");
      EXPECT_EQ(lines, "qelcollect: skipped " + docs +
                           "/broken.pdf: PDF text: not a PDF the library can read\n");
    } else {
      EXPECT_EQ(r.added, 1u);
      EXPECT_EQ(r.unreadable, 3u);
      EXPECT_NE(lines.find("qelcollect: skipped " + docs + "/manual.pdf: " + c.manualWhy + "\n"),
                std::string::npos)
          << lines;
      EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
    }
  }
}

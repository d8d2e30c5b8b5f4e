// SPDX-License-Identifier: GPL-2.0-or-later
// The workers that prepare documents ahead of the text engine's thread: every
// document of a run comes back once and in order, whatever the number of
// workers and the window; a dropped run leaves nothing behind; a store that
// cannot be read fails the take of its document, and the next run reads a
// repaired store.
#include <gtest/gtest.h>
#include <xapian.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "index/text/QelTextIndexLayout.h"
#include "index/text/QelTextPreparer.h"
#include "kernel/os/QelFile.h"
#include "store/QelDocumentStore.h"
#include "tests/TestSupport.h"

namespace {

class TextPreparerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QelDocumentStore store(path, QelDocumentStore::openOrCreate);
    QelDocumentStore::Transaction t(store);
    for (int i = 0; i < 40; ++i) {
      QelDocument d;
      d.url = "http://h/" + std::to_string(i) + ".html";
      d.contentType = "text/html";
      d.content = "<title>page " + std::to_string(i) + "</title><p>word" + std::to_string(i) +
                  " shared running text</p>";
      ids.push_back(store.put(d).id);
    }
    t.commit();
  }

  // Whether `p` is the prepared page of `id` as SetUp stored it.
  static bool isPage(const QelPreparedDocument& p, std::int32_t id, std::int32_t page) {
    if (p.id != id || p.missing) return false;
    const Xapian::Document& d = p.document;
    const auto has = [&](const std::string& term) {
      Xapian::TermIterator t = d.termlist_begin();
      t.skip_to(term);
      return t != d.termlist_end() && *t == term;
    };
    return has(qelTextIdTerm(id)) && has("word" + std::to_string(page)) && has("Zrun") &&
           d.get_value(kTextSlotUrl) == "http://h/" + std::to_string(page) + ".html" &&
           d.get_value(kTextSlotTitle) == "page " + std::to_string(page);
  }

  qeltest::TempHome home;
  std::string path = QelDocumentStore::pathFor("qelwebs");
  std::vector<std::int32_t> ids;  // ids[i] holds page i
};

TEST_F(TextPreparerTest, EveryDocumentComesBackOnceInOrder) {
  struct Case {
    unsigned threads;
    std::size_t window;
    std::size_t aheadBytes;
  };
  // The byte bound below one document's size holds the workers to one
  // document ahead whatever the window.
  const Case cases[] = {
      {1, 1, 1 << 20}, {2, 1, 1 << 20}, {3, 2, 1 << 20}, {4, 16, 1 << 20}, {4, 16, 1}};
  // The pages in a shuffled order, with ids that have no document among them.
  std::vector<std::int32_t> pages(ids.size());
  for (std::size_t i = 0; i < pages.size(); ++i) pages[i] = static_cast<std::int32_t>(i);
  std::shuffle(pages.begin(), pages.end(), std::mt19937(7));
  std::vector<std::int32_t> run;
  for (std::int32_t page : pages) run.push_back(ids[page]);
  run.insert(run.begin() + 5, 0);
  run.insert(run.begin() + 17, -3);
  run.push_back(1000000);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " workers, window " << c.window << ", "
                                    << c.aheadBytes << " bytes ahead");
    QelTextPreparer preparer(path, "english", c.threads, c.window, c.aheadBytes);
    for (int round = 0; round < 2; ++round) {  // a second run on the same workers
      preparer.start(run);
      std::size_t page = 0;
      for (std::int32_t id : run) {
        const QelPreparedDocument p = preparer.take();
        if (id <= 0 || id == 1000000) {
          EXPECT_EQ(p.id, id);
          EXPECT_TRUE(p.missing) << id;
        } else {
          EXPECT_TRUE(isPage(p, id, pages[page])) << "id " << id << " came as " << p.id;
          ++page;
        }
      }
      EXPECT_THROW(preparer.take(), std::logic_error);
    }
  }
}

TEST_F(TextPreparerTest, ADroppedRunLeavesNothingBehind) {
  QelTextPreparer preparer(path, "english", 3, 4, 1 << 20);
  preparer.start(ids);
  EXPECT_TRUE(isPage(preparer.take(), ids[0], 0));
  // Dropped with documents prepared and in hand: the next run sees none of them.
  const std::vector<std::int32_t> next = {ids[30], ids[2], ids[30]};
  preparer.start(next);
  EXPECT_TRUE(isPage(preparer.take(), ids[30], 30));
  EXPECT_TRUE(isPage(preparer.take(), ids[2], 2));
  EXPECT_TRUE(isPage(preparer.take(), ids[30], 30));
  EXPECT_THROW(preparer.take(), std::logic_error);
  // Ended in the middle of a run: the destructor does not wait for the rest.
  preparer.start(ids);
}

TEST_F(TextPreparerTest, AnUnreadableStoreFailsItsTakesAndIsReadAgainOnceRepaired) {
  const std::string good = path + ".good";
  qelRenameFile(path, good);
  {
    // No store at all: a collector that stores nothing; every id is missing.
    QelTextPreparer preparer(path, "none", 2, 2, 1 << 20);
    preparer.start({ids[0], ids[1]});
    EXPECT_TRUE(preparer.take().missing);
    EXPECT_TRUE(preparer.take().missing);
  }
  qelWriteFileDurably(path, std::string(8192, 'x'));  // damaged: not a database
  QelTextPreparer preparer(path, "english", 2, 2, 1 << 20);
  preparer.start({ids[0], ids[1], ids[2]});
  for (int i = 0; i < 3; ++i) EXPECT_THROW(preparer.take(), QelExcStoreError) << i;
  qelRenameFile(good, path);
  preparer.start({ids[3], ids[4]});
  EXPECT_TRUE(isPage(preparer.take(), ids[3], 3));
  EXPECT_TRUE(isPage(preparer.take(), ids[4], 4));
}

// A term longer than the database stores is dropped with its positions,
// and the document then goes into a database; the others stay.
TEST_F(TextPreparerTest, TermsTooLongForTheDatabaseAreDropped) {
  const std::string longest(kTextTermMaxBytes, 'a');
  const std::string tooLong(kTextTermMaxBytes + 1, 'b');
  Xapian::Document d;
  d.add_posting("word", 1);
  d.add_posting(tooLong, 2);
  d.add_term(longest);
  d.add_boolean_term("Z" + tooLong);
  EXPECT_EQ(qelDropLongTerms(d), 2u);
  std::vector<std::string> left(d.termlist_begin(), d.termlist_end());
  EXPECT_EQ(left, (std::vector<std::string>{longest, "word"}));

  Xapian::WritableDatabase db(home.path() + "/terms", Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
  db.replace_document(1, d);
  db.commit();
  EXPECT_EQ(db.get_doccount(), 1u);
  EXPECT_EQ(db.get_termfreq(longest), 1u);
}

}  // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// The search service's pool of readers: a search beyond the pool waits for
// a reader given back, and a reader that cannot be opened gives its place
// back (else each failure would shrink the pool until searches hang).
#include <gtest/gtest.h>
#include <xapian.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "index/text/QelTextShards.h"
#include "kernel/lang/QelException.h"
#include "search/QelReaderPool.h"
#include "tests/TestSupport.h"

namespace {

class ReaderPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_.name = "pooled";
    source_.folder = home_.path() + "/index/pooled";
    source_.language = "none";
    std::filesystem::create_directories(source_.folder);
  }
  qeltest::TempHome home_;
  QelIndexSource source_;
  QelSearchMetrics metrics_;
};

TEST_F(ReaderPoolTest, ASearchBeyondThePoolWaitsForAReaderGivenBack) {
  QelReaderPool pool(source_, {}, 2, metrics_);
  auto first = std::make_unique<QelReaderPool::Lease>(pool.lease());
  QelReaderPool::Lease second = pool.lease();
  std::atomic<bool> got{false};
  std::thread third([&] {
    QelReaderPool::Lease lease = pool.lease();
    got = true;
    EXPECT_EQ(lease->search({"anything"}).hits.size(), 0u);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got) << "a third reader was leased from a pool of two";
  first.reset();  // given back
  third.join();
  EXPECT_TRUE(got);
}

TEST_F(ReaderPoolTest, AReaderThatCannotOpenGivesItsPlaceBack) {
  // A database that cannot be read: the lease throws, and again, and the
  // one place is free each time.
  const std::string shard = qelTextShardFolder(source_.folder, 0);
  std::filesystem::create_directories(shard);
  std::ofstream(shard + "/iamglass") << "not a database";
  QelReaderPool pool(source_, {}, 1, metrics_);
  // (A pool that lost its place would wait here for good.)
  for (int i = 0; i < 3; ++i) EXPECT_THROW(pool.lease(), QelException);
  // Readable again: the same one place serves, and a reader that failed in
  // a search is made anew at the next lease.
  std::filesystem::remove_all(shard);
  Xapian::WritableDatabase(shard, Xapian::DB_CREATE).commit();
  {
    QelReaderPool::Lease lease = pool.lease();
    EXPECT_EQ(lease->documents(), 0u);
    lease.discard();
  }
  EXPECT_EQ(pool.lease()->documents(), 0u);
}

}  // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// The document buffer: counting, moving out in order, putting back, and
// full past its limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "intake/QelDocBuffer.h"
#include "tests/TestSupport.h"

namespace {
// Snapshot of the three totals that retrieveCounters reports through its out-parameters; the
// defaulted == lets EXPECT_EQ compare a whole snapshot against a braced {new, changed, queued}
// triple.
struct Counters {
  std::uint32_t newCount, changedCount, queued;
  bool operator==(const Counters&) const = default;
};
Counters counters(QelDocBuffer& b) {
  Counters c{};
  b.retrieveCounters(c.newCount, c.changedCount, c.queued);
  return c;
}
// Takes ids from the front until the queue is empty, so the vector lists the queue front to back
// and the queue is left empty afterwards.
std::vector<std::int32_t> drain(QelDocQueue& q) {
  std::vector<std::int32_t> v;
  while (!q.isEmpty()) v.push_back(q.takeFirst());
  return v;
}
}  // namespace

// Each case starts from a fresh buffer and applies its steps in order, checking the totals after
// every step; a move first fills a new target with targetHolds, so the expected contents also show
// that moved ids go behind what the target already held.
TEST(DocBufferTest, AddAndMoveTable) {
  struct Step {
    enum { add, move } op;
    std::int32_t value;  // id, or the maximum for a move
    std::uint8_t kind;
    // Expected {newCount, changedCount, queued} after this step: moves lower only queued, and
    // kinds other than newDocument and changedDocument raise only queued.
    Counters after;
    std::vector<std::int32_t> moved;  // target contents after a move
  };
  struct Case {
    const char* name;
    std::vector<std::int32_t> targetHolds;
    std::vector<Step> steps;
  };
  // Trace of the last case: three adds give {3,0,3}; a move with maximum 2 takes 7 and 8 in
  // arrival order, so the target reads 5,7,8 and queued drops to 1 while newCount stays 3. Id 42
  // added twice is counted under both kinds.
  const Case cases[] = {
      {"fresh", {}, {}},
      {"new then changed",
       {},
       {{Step::add, 42, newDocument, {1, 0, 1}, {}},
        {Step::add, 42, changedDocument, {1, 1, 2}, {}}}},
      {"other kinds count in neither total",
       {},
       {{Step::add, 5, 2, {0, 0, 1}, {}}, {Step::add, 6, 0xFF, {0, 0, 2}, {}}}},
      {"move all keeps totals",
       {},
       {{Step::add, 1, newDocument, {1, 0, 1}, {}},
        {Step::add, 2, changedDocument, {1, 1, 2}, {}},
        {Step::move, 10, 0, {1, 1, 0}, {1, 2}}}},
      {"zero or negative maximum moves nothing",
       {5},
       {{Step::add, 1, newDocument, {1, 0, 1}, {}},
        {Step::move, 0, 0, {1, 0, 1}, {5}},
        {Step::move, -3, 0, {1, 0, 1}, {5}}}},
      {"7 8 9 moved by 2 behind 5",
       {5},
       {{Step::add, 7, newDocument, {1, 0, 1}, {}},
        {Step::add, 8, newDocument, {2, 0, 2}, {}},
        {Step::add, 9, newDocument, {3, 0, 3}, {}},
        {Step::move, 2, 0, {3, 0, 1}, {5, 7, 8}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QelDocBuffer buffer;
    EXPECT_EQ(counters(buffer), (Counters{0, 0, 0}));
    for (const Step& s : c.steps) {
      if (s.op == Step::add) {
        buffer.addDocument(s.value, static_cast<DocKind>(s.kind));
      } else {
        QelDocQueue target;
        for (auto id : c.targetHolds) target.add(id);
        buffer.moveDocuments(target, s.value);
        EXPECT_EQ(drain(target), s.moved);
      }
      // Checked after moves too, which proves that moving out does not undo the new and changed
      // totals.
      EXPECT_EQ(counters(buffer), s.after);
    }
  }
}

// Ids 1 and 2 are moved out, 5 is added, then the batch is returned: it goes ahead of 3, 4 and 5,
// and queued goes 2, 3, 5, while the new and changed totals are not raised a second time.
TEST(DocBufferTest, ReturnedBatchGoesBackToTheFrontUncounted) {
  QelDocBuffer buffer;
  for (std::int32_t id : {1, 2, 3, 4}) buffer.addDocument(id, newDocument);
  QelDocQueue batch;
  buffer.moveDocuments(batch, 2);
  buffer.addDocument(5, changedDocument);
  buffer.returnDocuments(batch);
  EXPECT_TRUE(batch.isEmpty());
  EXPECT_EQ(counters(buffer), (Counters{4, 1, 5}));
  QelDocQueue all;
  buffer.moveDocuments(all, 100);
  EXPECT_EQ(drain(all), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
}

// Four threads add disjoint id ranges t*20000+i while this thread moves batches of at most 997;
// afterwards no id may be lost, and each thread's ids must come out in the order it added them.
TEST(DocBufferTest, ConcurrentAddersAndOneMoverLoseNothing) {
  QelDocBuffer buffer;
  constexpr int kThreads = 4, kPerThread = 20000;
  std::atomic<int> done{0};
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) buffer.addDocument(t * kPerThread + i, newDocument);
      ++done;
    });
  }
  std::vector<std::int32_t> moved;
  for (;;) {
    // Read before the move: if every adder had finished before this move and the move still came
    // back empty, nothing more can arrive. Reading the flag after the move could end the loop
    // while ids added in between are still queued.
    bool finished = done.load() == kThreads;
    QelDocQueue batch;
    buffer.moveDocuments(batch, 997);
    auto part = drain(batch);
    moved.insert(moved.end(), part.begin(), part.end());
    if (finished && part.empty()) break;
  }
  for (auto& a : adders) a.join();
  ASSERT_EQ(moved.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<std::int32_t> last(kThreads, -1);
  for (std::int32_t id : moved) {
    // Recovers the adding thread from the id, e.g. 45123 / 20000 = 2; last starts at -1, below
    // every id.
    int t = id / kPerThread;
    EXPECT_GT(id, last[t]) << "out of order for thread " << t;
    last[t] = id;
  }
  // newCount keeps every add even though all were moved out; queued returns to 0.
  Counters c = counters(buffer);
  EXPECT_EQ(c.newCount, static_cast<std::uint32_t>(kThreads * kPerThread));
  EXPECT_EQ(c.queued, 0u);
}

// One addDocuments call of four ids counts like four single adds: the duplicate 4 is kept and
// counted twice, and otherDocument raises only queued, giving {2, 2, 5} with id 3.
TEST(DocBufferTest, AddingABurstCountsAsAddingEachId) {
  QelDocBuffer buffer;
  const std::int32_t ids[] = {4, 5, 6, 4};
  const DocKind kinds[] = {newDocument, changedDocument, otherDocument, newDocument};
  buffer.addDocument(3, changedDocument);
  buffer.addDocuments(ids, kinds, 4);
  EXPECT_EQ(counters(buffer), (Counters{2, 2, 5}));
  QelDocQueue all;
  buffer.moveDocuments(all, 10);
  EXPECT_EQ(drain(all), (std::vector<std::int32_t>{3, 4, 5, 6, 4}));
}

// Full once `limit` ids wait, and again with room only below 90% of it, so
// that a buffer that hovers at its limit does not say so with every id.
// Each change is one line.
TEST(DocBufferTest, FullAtItsLimitAndRoomAgainBelowTheResumePoint) {
  // count is the number of ids to add or the maximum to move; a putBack ignores it and returns all
  // of taken.
  struct Step {
    enum { add, move, putBack } op;
    std::int32_t count;
    bool full;
  };
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::uint64_t resumeAt;
    std::vector<Step> steps;
    // pauses is also the expected timesFull.
    int pauses, resumes;  // lines each
  };
  // The resume point is the limit minus a tenth of it: 1000 gives 900, 10 gives 9 and 1 gives 1.
  // In the second case, 1000 waiting is full, 900 is still full, 899 has room, and 1000 is full
  // again, so there are two pauses and one resume.
  const Case cases[] = {
      {"below the limit", 1000, 900, {{Step::add, 999, false}, {Step::move, 999, false}}, 0, 0},
      {"at the limit, and no room until below 900",
       1000,
       900,
       {{Step::add, 999, false},
        {Step::add, 1, true},
        {Step::add, 500, true},
        {Step::move, 600, true},  // 900 wait
        {Step::move, 1, false},   // 899
        {Step::add, 100, false},  // 999
        {Step::add, 1, true}},    // 1000 again
       2,
       1},
      {"a burst that crosses it",
       1000,
       900,
       {{Step::add, 1256, true}, {Step::move, 1256, false}},
       1,
       1},
      {"a batch put back fills it again",
       1000,
       900,
       {{Step::add, 1000, true}, {Step::move, 200, false}, {Step::putBack, 200, true}},
       2,
       1},
      {"a limit of one", 1, 1, {{Step::add, 1, true}, {Step::move, 1, false}}, 1, 1},
      {"a limit of ten resumes below nine",
       10,
       9,
       {{Step::add, 10, true}, {Step::move, 1, true}, {Step::move, 1, false}},
       1,
       1},
      {"no limit", UINT64_MAX, UINT64_MAX - UINT64_MAX / 10, {{Step::add, 100000, false}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qeltest::StdoutCapture out;
    QelDocBuffer buffer(nullptr, c.limit);
    // resumeAt is fixed by the constructor, before any add.
    EXPECT_EQ(buffer.resumeAt(), c.resumeAt);
    // Every add step uses fresh ids, counting up from 0 across the case.
    std::int32_t next = 0;
    // Shared by all steps, so moves accumulate in it and a putBack returns everything taken so
    // far.
    QelDocQueue taken;
    for (const Step& s : c.steps) {
      if (s.op == Step::add) {
        std::vector<std::int32_t> ids(static_cast<std::size_t>(s.count));
        for (std::int32_t& id : ids) id = next++;
        std::vector<DocKind> kinds(ids.size(), newDocument);
        buffer.addDocuments(ids.data(), kinds.data(), ids.size());
      } else if (s.op == Step::move) {
        buffer.moveDocuments(taken, s.count);
      } else {
        buffer.returnDocuments(taken);
      }
      // Three views of the same state must agree; a zero timeout makes waitForRoom answer at once
      // with whether there is room.
      EXPECT_EQ(buffer.full(), s.full) << "after a step of " << s.count;
      EXPECT_EQ(buffer.waitForRoom(std::chrono::milliseconds(0)), !s.full);
      EXPECT_EQ(buffer.figures().full, s.full);
    }
    EXPECT_EQ(buffer.figures().timesFull, static_cast<std::uint64_t>(c.pauses));
    const std::vector<std::string> lines = out.lines();
    // rfind with position 0 matches only lines that begin with the prefix.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("message 28: ", 0) == 0; }),
              c.pauses);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("message 29: ", 0) == 0; }),
              c.resumes);
  }
}

// A connection that waits for room is woken once the index takes enough.
TEST(DocBufferTest, AWaiterForRoomIsWokenWhenTheBufferDrains) {
  qeltest::StdoutCapture out;
  // A limit of 100 resumes below 90; the 150 copies of id 7 are all accepted and make the buffer
  // full.
  QelDocBuffer buffer(nullptr, 100);
  std::vector<std::int32_t> ids(150, 7);
  std::vector<DocKind> kinds(ids.size(), newDocument);
  buffer.addDocuments(ids.data(), kinds.data(), ids.size());
  auto waiter =
      std::async(std::launch::async, [&] { return buffer.waitForRoom(std::chrono::seconds(60)); });
  QelDocQueue taken;
  buffer.moveDocuments(taken, 70);  // 80 wait, fewer than 90: room
  // The waiter must finish and report room; the bounded wait makes a missing wake fail instead of
  // blocking forever.
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_FALSE(buffer.full());
}

// SPDX-License-Identifier: GPL-2.0-or-later
// The listener and its connections over real loopback sockets.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "collector/QelCollectorClient.h"
#include "common/QelIndexerGlobals.h"
#include "common/QelStopFlags.h"
#include "common/QelThread.h"
#include "intake/QelConnection.h"
#include "intake/QelDocBuffer.h"
#include "intake/QelListener.h"
#include "journal/QelJournal.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"
#include "kernel/os/QelOsProcess.h"
#include "kernel/os/QelOsThread.h"
#include "tests/TestSupport.h"

namespace {

// A collector connected to `port` once the listener listens there.
std::unique_ptr<QelCollectorClient> connectOnce(int port) {
  std::unique_ptr<QelCollectorClient> c;
  EXPECT_TRUE(qeltest::waitUntil(
      [&] {
        try {
          c = std::make_unique<QelCollectorClient>("127.0.0.1", port);
          return true;
        } catch (const QelException&) {
          return false;
        }
      },
      10));
  return c;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetStopFlagsForTesting();
    port = qeltest::freePort();
    listener = std::make_unique<QelListener>(port, &buffer);
  }
  void TearDown() override {
    stopFlag().store(1);
    EXPECT_EQ(qelWaitForWorkers(10), 0);
    listener.reset();
    resetStopFlagsForTesting();
  }

  std::unique_ptr<QelCollectorClient> connect() { return connectOnce(port); }
  // The ids taken out of the buffer once `count` of them wait.
  std::vector<std::int32_t> waitForIds(std::uint32_t count) {
    EXPECT_TRUE(qeltest::waitUntil([&] { return counters()[2] >= count; }, 10));
    QelDocQueue q;
    buffer.moveDocuments(q, INT32_MAX);
    std::vector<std::int32_t> ids;
    while (!q.isEmpty()) ids.push_back(q.takeFirst());
    return ids;
  }
  std::array<std::uint32_t, 3> counters() {
    std::array<std::uint32_t, 3> c{};
    buffer.retrieveCounters(c[0], c[1], c[2]);
    return c;
  }
  // True when nothing arrives from the indexer within a short while.
  static bool nothingArrives(QelCollectorClient& c) {
    c.socket().setReceiveTimeout(200);
    QelBuffer b(8);
    try {
      c.socket().recv(b);
      return false;
    } catch (const QelExcSocketInterrupt&) {
      return true;
    }
  }
  bool connectionsEnd() {
    return qeltest::waitUntil([] { return qelRunningWorkers() == 1; }, 10);
  }

  QelIndexerGlobals globals;
  QelDocBuffer buffer;
  int port = 0;
  std::unique_ptr<QelListener> listener;
};

}  // namespace

TEST_F(ConnectionTest, RecordsWithAndWithoutAcknowledgement) {
  auto c = connect();
  c->send(42, kKindNew, /*ack=*/true);  // throws unless "OK" comes
  c->send(43, kKindChanged, /*ack=*/false);
  EXPECT_EQ(waitForIds(2), (std::vector<std::int32_t>{42, 43}));
  EXPECT_TRUE(nothingArrives(*c));  // no reply to the second record
  EXPECT_EQ(counters(), (std::array<std::uint32_t, 3>{1, 1, 0}));
}

TEST_F(ConnectionTest, LineEndsForBlanksThreeInOneSendAndOneSplitInThree) {
  auto c = connect();
  std::string crlf = qelRecord(7, kKindNew, true);
  crlf[15] = '\r';
  crlf[28] = '\n';
  crlf[30] = '\r';
  std::string three = qelRecord(1, kKindNew, false) + crlf + qelRecord(2, kKindChanged, true);
  c->sendBytes(three.data(), three.size());
  c->waitForOk();
  c->waitForOk();
  std::string split = qelRecord(3, kKindNew, true);
  for (std::size_t at : {0, 5, 20}) {
    c->sendBytes(split.data() + at, at == 20 ? 12 : (at == 0 ? 5 : 15));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  c->waitForOk();
  EXPECT_EQ(waitForIds(4), (std::vector<std::int32_t>{1, 7, 2, 3}));
}

TEST_F(ConnectionTest, MalformedRecordsGetOneLineAndTheConnectionGoesOn) {
  auto c = connect();
  qeltest::StdoutCapture out;
  std::string bad = "garbage\x01 abc 3 1               ";
  bad.resize(32, ' ');
  std::string tooBig = "x 999999999999 3 1";
  tooBig.resize(32, ' ');
  std::string noAck = "x 42 3";
  noAck.resize(32, ' ');
  std::string all = bad + tooBig + noAck;
  c->sendBytes(all.data(), all.size());
  c->send(8, kKindNew, true);  // the next good record is served
  EXPECT_EQ(waitForIds(1), (std::vector<std::int32_t>{8}));
  auto lines = out.lines();
  ASSERT_EQ(lines.size(), 1u) << out.text();
  EXPECT_NE(lines[0].find("Record from collector 127.0.0.1:"), std::string::npos);
  EXPECT_NE(lines[0].find("garbage\\x01 abc 3 1"), std::string::npos) << lines[0];
  EXPECT_EQ(counters(), (std::array<std::uint32_t, 3>{1, 0, 0}));
}

TEST_F(ConnectionTest, UnknownKindIsAddedAndCountedInNeitherTotal) {
  auto c = connect();
  c->send(5, kKindChanged, false);
  c->send(6, 7, true);
  EXPECT_EQ(waitForIds(2), (std::vector<std::int32_t>{5, 6}));
  EXPECT_EQ(counters(), (std::array<std::uint32_t, 3>{0, 1, 0}));
}

TEST_F(ConnectionTest, ResetBeforeTheOkKeepsEveryRecordThatArrivedWhole) {
  auto c = connect();
  {
    // While the lock is held the connection waits to add the first record,
    // so the others and the reset are all there before it goes on.
    QelLockGuard hold(*QelIndexerGlobals::indexLock());
    c->send(1, kKindNew, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c->send(2, kKindNew, false);
    std::string ask = qelRecord(3, kKindNew, true);
    c->sendBytes(ask.data(), ask.size());
    c->socket().abortiveClose();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(connectionsEnd());
  // The OK of record 3 could not reach the collector, but the record had
  // arrived whole: it is kept (the index counts an id once if it comes again).
  EXPECT_EQ(waitForIds(3), (std::vector<std::int32_t>{1, 2, 3}));
}

TEST_F(ConnectionTest, OrderlyCloseFreesConnectionAndDescriptorSilently) {
  connect();  // once the listener listens, its socket is counted below
  ASSERT_TRUE(connectionsEnd());
  const long descriptors = osOpenDescriptorCount();
  std::string printed;
  {
    qeltest::StdoutCapture out;
    {
      auto c = connect();
      c->send(1, kKindNew, true);
      std::string partial = qelRecord(2, kKindNew, true).substr(0, 10);
      c->sendBytes(partial.data(), partial.size());  // dropped at the close
      EXPECT_EQ(qelRunningWorkers(), 2);
    }
    EXPECT_TRUE(connectionsEnd());
    printed = out.text();
  }
  // A leaked descriptor would leave one more than before.
  EXPECT_TRUE(qeltest::waitUntil([&] { return osOpenDescriptorCount() <= descriptors; }, 5))
      << osOpenDescriptorCount() << " descriptors, " << descriptors << " before";
  EXPECT_EQ(printed, "");
  EXPECT_EQ(waitForIds(1), (std::vector<std::int32_t>{1}));
}

TEST_F(ConnectionTest, StopFlagWithARecordInFlight) {
  auto c = connect();
  {
    QelLockGuard hold(*QelIndexerGlobals::indexLock());
    std::string ask = qelRecord(9, kKindNew, true);
    c->sendBytes(ask.data(), ask.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // received, waiting to be added
    stopFlag().store(1);
  }
  c->waitForOk();  // the record in hand is added and answered
  EXPECT_EQ(waitForIds(1), (std::vector<std::int32_t>{9}));
  c->socket().setReceiveTimeout(5000);
  QelBuffer b(4);
  EXPECT_THROW(c->socket().recv(b), QelExcSocketConnectionEnd);  // shut down by the indexer
  EXPECT_EQ(qelWaitForWorkers(5), 0);  // the listener has seen the flag as well
}

TEST_F(ConnectionTest, TwoCollectorsAtOnce) {
  auto a = connect();
  auto b = connect();
  EXPECT_TRUE(qeltest::waitUntil([] { return qelRunningWorkers() == 3; }, 5));
  a->send(1, kKindNew, true);
  b->send(2, kKindNew, true);
  a->send(3, kKindNew, true);
  std::vector<std::int32_t> ids = waitForIds(3);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2, 3}));
}

TEST(CollectorClientTest, AReplyThatIsNotOkHasAnErrorOfItsOwn) {
  const int port = qeltest::freePort();
  QelSocket server(port);
  server.listen();
  std::atomic<std::int32_t> never{0};
  std::thread peer([&] {
    std::unique_ptr<QelSocket> c = server.accept(never);
    QelBuffer record(static_cast<long>(kRecordSize));
    for (long got = 0; got < record.length();) got += c->recv(record, got);
    c->sendBytes("NO", 2);
    QelBuffer rest(1);
    try {
      c->recv(rest);  // until the client goes
    } catch (const QelException&) {
    }
  });
  try {
    QelCollectorClient client("127.0.0.1", port);
    client.send(1, kKindNew, true);
    ADD_FAILURE() << "taken as OK";
  } catch (const QelException& e) {
    EXPECT_EQ(e.errorId(), static_cast<unsigned long>(kErrUnexpectedReply));
    EXPECT_STREQ(e.text(), "the indexer answered \"NO\" instead of OK");
  }
  peer.join();
}

// With a journal, an OK waits for the journal: none comes while the disk is
// full, and it comes once there is room again; the record is in the journal.
TEST(JournalConnectionTest, NoOkWhileTheJournalCannotBeWritten) {
  resetStopFlagsForTesting();
  qeltest::TempHome home;
  QelIndexerGlobals globals;
  const std::string folder = home.path() + "/journal/qelwebs";
  auto journal = std::make_unique<QelJournal>(folder, QelJournalMode::fsync);
  journal->replay([](const std::int32_t*, const std::uint8_t*, std::size_t) {});
  QelDocBuffer buffer(journal.get());
  const int port = qeltest::freePort();
  {
    QelListener listener(port, &buffer);
    std::unique_ptr<QelCollectorClient> c = connectOnce(port);
    ASSERT_TRUE(c);
    qeltest::StdoutCapture out;
    addFileFaultForTesting({QelFileCall::write, 1, ENOSPC, false, true, ".log"});
    std::string ask = qelRecord(77, kKindNew, true);
    c->sendBytes(ask.data(), ask.size());
    c->socket().setReceiveTimeout(1500);
    QelBuffer reply(2);
    EXPECT_THROW(c->socket().recv(reply), QelExcSocketInterrupt);  // no OK while full
    clearFileFaultsForTesting();
    c->waitForOk();
    EXPECT_NE(out.text().find("cannot be written: pwrite: No space left on device"),
              std::string::npos)
        << out.text();
    c.reset();
    stopFlag().store(1);
    EXPECT_EQ(qelWaitForWorkers(10), 0);
  }
  journal.reset();
  QelJournal again(folder, QelJournalMode::fsync);
  std::vector<std::int32_t> ids;
  again.replay([&](const std::int32_t* p, const std::uint8_t*, std::size_t n) {
    ids.insert(ids.end(), p, p + n);
  });
  EXPECT_EQ(ids, std::vector<std::int32_t>{77});
  resetStopFlagsForTesting();
}

// Without a journal: once the buffer is full the connection stops reading,
// the OKs of what it added still go out meanwhile, and once the index takes
// ids it reads again, losing nothing and keeping the order.
TEST(BufferLimitConnectionTest, StopsReadingWhileFullAndLosesNothing) {
  resetStopFlagsForTesting();
  QelIndexerGlobals globals;
  QelDocBuffer buffer(nullptr, 100);
  const int port = qeltest::freePort();
  {
    QelListener listener(port, &buffer);
    std::unique_ptr<QelCollectorClient> c = connectOnce(port);
    ASSERT_TRUE(c);
    // More than the limit and one burst past it: some must stay unread.
    constexpr std::int32_t kSent = 600, kAskEvery = 50;
    std::string records;
    for (std::int32_t i = 0; i < kSent; ++i)
      records += qelRecord(i, kKindNew, i % kAskEvery == kAskEvery - 1);
    c->sendBytes(records.data(), records.size());
    ASSERT_TRUE(qeltest::waitUntil([&] { return buffer.full(); }, 10));
    const std::uint64_t taken = buffer.figures().queued;
    EXPECT_GE(taken, 100u);
    EXPECT_LT(taken, static_cast<std::uint64_t>(kSent));
    for (std::uint64_t i = 0; i < taken / kAskEvery; ++i) c->waitForOk();  // while it waits
    EXPECT_EQ(buffer.figures().queued, taken);
    std::vector<std::int32_t> ids;
    ASSERT_TRUE(qeltest::waitUntil(
        [&] {
          QelDocQueue q;
          buffer.moveDocuments(q, 30);
          while (!q.isEmpty()) ids.push_back(q.takeFirst());
          return ids.size() >= static_cast<std::size_t>(kSent);
        },
        10));
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kSent));
    for (std::int32_t i = 0; i < kSent; ++i) ASSERT_EQ(ids[static_cast<std::size_t>(i)], i);
    for (std::uint64_t i = taken / kAskEvery; i < kSent / kAskEvery; ++i) c->waitForOk();
    EXPECT_FALSE(buffer.full());
    c.reset();
    stopFlag().store(1);
    EXPECT_EQ(qelWaitForWorkers(10), 0);
  }
  resetStopFlagsForTesting();
}

// A connection whose thread cannot start is closed with a line, and the
// listener goes on serving the next collector.
TEST_F(ConnectionTest, ConnectionWhoseThreadCannotStartIsClosedAndTheNextServed) {
  qeltest::StdoutCapture out;
  failThreadStartsForTesting(1);
  auto refused = connect();
  refused->socket().setReceiveTimeout(5000);
  QelBuffer b(4);
  EXPECT_THROW(refused->socket().recv(b), QelExcSocketConnectionEnd);
  auto next = connect();
  next->send(5, kKindNew, true);
  EXPECT_EQ(waitForIds(1), (std::vector<std::int32_t>{5}));
  EXPECT_NE(
      out.text().find("its thread cannot be started (pthread_create: Resource temporarily "
                      "unavailable); the indexer goes on serving (1 such connections so far)"),
      std::string::npos)
      << out.text();
}

// After a thousand records in a row that do not parse, the connection is
// closed with one line so that the collector frames anew.
TEST_F(ConnectionTest, LostFramingClosesTheConnection) {
  auto c = connect();
  qeltest::StdoutCapture out;
  std::string stream;
  for (std::uint64_t i = 0; i < kRefusedInARowLimit; ++i) stream += std::string(32, 'x');
  c->sendBytes(stream.data(), stream.size());
  c->socket().setReceiveTimeout(5000);
  QelBuffer b(4);
  EXPECT_THROW(c->socket().recv(b), QelExcSocketConnectionEnd);
  EXPECT_NE(out.text().find("sent 1000 records in a row that do not parse: its records are out "
                            "of step"),
            std::string::npos)
      << out.text();
  auto again = connect();  // framed anew
  again->send(6, kKindNew, true);
  EXPECT_EQ(waitForIds(1), (std::vector<std::int32_t>{6}));
}

// A collector that never reads its OKs does not pin its connection at a
// stop: the send waits in slices and looks at the stop flag.
TEST_F(ConnectionTest, CollectorThatNeverReadsItsOksDoesNotHoldTheStop) {
  auto c = connect();
  std::string asks;
  for (int i = 0; i < 4096; ++i) asks += qelRecord(i, kKindNew, true);
  for (int round = 0; round < 100; ++round)
    c->sendBytes(asks.data(), asks.size());  // 800 KB of OKs
  EXPECT_TRUE(qeltest::waitUntil([&] { return counters()[2] > 0; }, 10));
  stopFlag().store(1);
  EXPECT_EQ(qelWaitForWorkers(5), 0);  // the connection and the listener ended
}

TEST(SocketOptionsTest, OptionsThatCannotBeSetAreSaidAndKeepaliveIsOn) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  try {
    QelSocket::fromDescriptor(pipefd[0], "a pipe");
    ADD_FAILURE() << "options set on a pipe";
  } catch (const QelExcSocketOptions& e) {
    EXPECT_STREQ(e.text(), "setsockopt(SO_RCVTIMEO): Socket operation on non-socket (peer a pipe)");
  }
  ::close(pipefd[1]);
  const int port = qeltest::freePort();
  QelSocket server(port);
  server.listen();
  QelCollectorClient client("127.0.0.1", port);
  std::atomic<std::int32_t> never{0};
  std::unique_ptr<QelSocket> accepted = server.accept(never);
  EXPECT_EQ(accepted->keepAliveIdleSeconds(), 60);  // a vanished host is found within minutes
}

namespace {

// Collectors of an indexer whose buffer has a journal (fsync): the OKs go
// out from the journal's writer.
class DurableConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetStopFlagsForTesting();
    journal = std::make_unique<QelJournal>(home.path() + "/journal/qelwebs", QelJournalMode::fsync);
    journal->replay([](const std::int32_t*, const std::uint8_t*, std::size_t) {});
    buffer = std::make_unique<QelDocBuffer>(journal.get());
    port = qeltest::freePort();
    listener = std::make_unique<QelListener>(port, buffer.get());
  }
  void TearDown() override {
    clearFileFaultsForTesting();
    stopFlag().store(1);
    EXPECT_EQ(qelWaitForWorkers(10), 0);
    listener.reset();
    buffer.reset();
    journal.reset();
    resetStopFlagsForTesting();
  }
  // `count` records from `first` on, each asking for its OK.
  static std::string asking(std::int32_t first, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += qelRecord(first + i, kKindNew, true);
    return out;
  }
  // Reads exactly `oks` OKs (failing on anything else) and then sees that
  // nothing more comes.
  static void expectOks(QelCollectorClient& c, std::uint64_t oks) {
    std::string got;
    QelBuffer b(4096);
    const auto deadline = qeltest::Clock::now() + std::chrono::seconds(30);
    while (got.size() < oks * kReplyOkSize && qeltest::Clock::now() < deadline) {
      try {
        const long n = c.socket().recv(b, 0);
        got.append(reinterpret_cast<const char*>(b.data()), static_cast<std::size_t>(n));
      } catch (const QelExcSocketInterrupt&) {
      }
    }
    std::string expected;
    for (std::uint64_t i = 0; i < oks; ++i) expected += kReplyOk;
    ASSERT_EQ(got.size(), expected.size());
    ASSERT_TRUE(got == expected) << "OKs interleaved or damaged";
    c.socket().setReceiveTimeout(300);
    EXPECT_THROW(c.socket().recv(b, 0), QelExcSocketInterrupt) << "more OKs than records";
  }

  qeltest::TempHome home;
  QelIndexerGlobals globals;
  std::unique_ptr<QelJournal> journal;
  std::unique_ptr<QelDocBuffer> buffer;
  int port = 0;
  std::unique_ptr<QelListener> listener;
};

}  // namespace

// While the sync that covers a record has not returned, its OK stays back,
// on every connection; once the sync returns, each gets exactly its own.
TEST_F(DurableConnectionTest, NoOkBeforeTheSyncThatCoversItsRecordReturned) {
  std::vector<std::unique_ptr<QelCollectorClient>> collectors;
  for (int i = 0; i < 4; ++i) collectors.push_back(connectOnce(port));
  holdFileCallsForTesting(QelFileCall::sync, ".log");
  for (int i = 0; i < 4; ++i) {
    const std::string records = asking(100 * i, i + 1);
    collectors[i]->sendBytes(records.data(), records.size());
  }
  // The writer is in the sync that covers the first records to arrive; the
  // rest wait for the next one.
  ASSERT_TRUE(qeltest::waitUntil([] { return heldFileCallsForTesting() == 1; }, 10));
  ASSERT_TRUE(qeltest::waitUntil([&] { return journal->waiting() == 10; }, 10));
  for (auto& c : collectors) {
    c->socket().setReceiveTimeout(300);
    QelBuffer b(2);
    EXPECT_THROW(c->socket().recv(b), QelExcSocketInterrupt) << "an OK before its sync returned";
  }
  EXPECT_EQ(journal->acknowledgeable(), 0u);
  releaseFileCallsForTesting();
  for (int i = 0; i < 4; ++i) expectOks(*collectors[i], static_cast<std::uint64_t>(i + 1));
  EXPECT_EQ(journal->acknowledgeable(), 10u);
}

// A collector that sends records asking for OKs and never reads them fills
// its socket: the writer hands its OKs to its connection's thread, which
// waits there (and stops reading), while every other collector gets each
// OK in time. When it reads at last, it gets exactly one OK per record.
TEST_F(DurableConnectionTest, ACollectorThatNeverReadsDoesNotStallTheOthers) {
  auto deaf = connectOnce(port);
  const std::string chunk = asking(1, 512);
  std::uint64_t sentBytes = 0;
  // Sends until the indexer has not read from it for a second: its
  // connection's thread waits to send OKs.
  auto stalled = qeltest::Clock::now();
  while (qeltest::Clock::now() - stalled < std::chrono::seconds(1)) {
    ASSERT_LT(sentBytes, 400u * 1000 * 1000) << "the indexer never stopped reading";
    const std::size_t at = sentBytes % chunk.size();
    const long n = deaf->socket().sendNow(chunk.data() + at, chunk.size() - at);
    ASSERT_GE(n, 0);
    if (n > 0) {
      sentBytes += static_cast<std::uint64_t>(n);
      stalled = qeltest::Clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The others: every OK comes within its deadline.
  std::vector<std::thread> others;
  std::atomic<int> answered{0};
  for (int c = 0; c < 4; ++c) {
    others.emplace_back([&, c] {
      try {
        QelCollectorClient collector("127.0.0.1", port);
        for (int i = 0; i < 50; ++i) {
          collector.send(10000000 + c * 1000 + i, kKindNew, true, 10);
          ++answered;
        }
      } catch (const QelException& e) {
        ADD_FAILURE() << e.text();
      }
    });
  }
  for (auto& t : others) t.join();
  EXPECT_EQ(answered.load(), 200);
  // The deaf one reads now; a record cut short is finished first.
  std::thread finish([&] {
    const std::size_t rest = (kRecordSize - sentBytes % kRecordSize) % kRecordSize;
    const std::size_t at = sentBytes % chunk.size();
    deaf->sendBytes(chunk.data() + at, rest);
  });
  const std::uint64_t records = (sentBytes + kRecordSize - 1) / kRecordSize;
  expectOks(*deaf, records);
  finish.join();
}

// Many connections at once, each streaming records of which some ask for
// OKs and reading them in small, odd pieces: each gets exactly one OK per
// record that asked, whole and never interleaved with anything.
TEST_F(DurableConnectionTest, OksKeepTheirCountUnderManyConnections) {
  constexpr int kConnections = 24, kRecords = 3000;
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      try {
        QelCollectorClient collector("127.0.0.1", port);
        std::string records;
        std::uint64_t asked = 0;
        for (int i = 0; i < kRecords; ++i) {
          const bool ask = (i * 7 + c) % 3 != 0;
          asked += ask ? 1 : 0;
          records += qelRecord(c * kRecords + i, kKindNew, ask);
        }
        std::thread sender([&] { collector.sendBytes(records.data(), records.size()); });
        std::string got;
        QelBuffer b(7);
        const auto deadline = qeltest::Clock::now() + std::chrono::seconds(60);
        while (got.size() < asked * kReplyOkSize && qeltest::Clock::now() < deadline) {
          try {
            const long n = collector.socket().recv(b, 0);
            got.append(reinterpret_cast<const char*>(b.data()), static_cast<std::size_t>(n));
          } catch (const QelExcSocketInterrupt&) {
          }
        }
        sender.join();
        std::string expected;
        for (std::uint64_t i = 0; i < asked; ++i) expected += kReplyOk;
        EXPECT_TRUE(got == expected)
            << "connection " << c << ": " << got.size() << " bytes for " << asked << " OKs";
      } catch (const QelException& e) {
        ADD_FAILURE() << e.text();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(qeltest::waitUntil(
      [&] { return journal->waiting() == static_cast<std::uint64_t>(kConnections * kRecords); },
      10));
}

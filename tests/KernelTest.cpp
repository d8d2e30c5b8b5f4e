// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel stand-in: exceptions, configuration, catalog, document queue.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "index/QelDocQueue.h"
#include "kernel/config/QelConfiguration.h"
#include "kernel/config/QelCosCatalog.h"
#include "kernel/config/QelWebspace.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelKernelGlobals.h"
#include "kernel/os/QelOsSleep.h"
#include "kernel/os/QelOsThread.h"
#include "tests/TestSupport.h"

using qeltest::TempHome;

// The report is built from the component name, the error id and only the newest text: "first" is
// replaced by "second", so the report reads "Configuration error 1003: second". A default-built
// IException gives an empty C string, not a null pointer.
TEST(ExceptionTest, ReportShowsComponentIdAndNewestText) {
  QelExcFatal e("Configuration", 1003, "first");
  e.addText("second");
  EXPECT_STREQ(e.report().c_str(), "Configuration error 1003: second");
  IException empty;
  EXPECT_STREQ(empty.text(), "");
}

TEST(ConfigurationTest, ReadsTheWebspaceSection) {
  // The writeFile call below replaces qel.ini with text that sets the same two values, so the
  // values read come from that text.
  TempHome home({{"reportRateThreshold", "2.5"}, {"schedulerBatchSize", "-3"}});
  // The text covers comment lines starting with ';' and '#', a blank line, a trailing '; trailing'
  // after a value, spaces around '=' or none, and an [other] section. Its reportInterval = 9 must
  // not reach [qelwebs], where 7 is expected.
  home.writeFile("qel.ini", "; comment\n[other]\nreportInterval = 9\n\n" +
                                std::string("[qelwebs]\n# comment\nindexName = idx  ; trailing\n"
                                            "indexerPort=4000\nreportInterval = 7\n"
                                            "reportRateThreshold = 2.5\nreportAlarmCount = 3\n"
                                            "schedulerInterval = 0\nschedulerBatchSize = -3\n"));
  // The arguments are the file name, read mode 1 (mode 0 is refused further down) and the section
  // to read.
  QelConfiguration c(QelString("qel.ini"), 1, QelString("qelwebs"));
  EXPECT_EQ(c.reportInterval(), 7);
  EXPECT_FLOAT_EQ(c.reportRateThreshold(), 2.5f);
  EXPECT_EQ(c.reportAlarmCount(), 3);
  // schedulerInterval = 0 and schedulerBatchSize = -3 are accepted, while reportInterval = 0 is
  // refused in the case table below. The limits differ from key to key.
  EXPECT_EQ(c.schedulerInterval(), 0);
  EXPECT_EQ(c.schedulerBatchSize(), -3);
  EXPECT_EQ(c.bufferLimit(), 50'000'000);  // absent: the default
  // The trailing "; trailing" is stripped, so indexName maps the webspace to "idx" alone.
  EXPECT_STREQ(c.webspaceToIndex(QelString("qelwebs")).c_str(), "idx");
  // QelWebspace reads indexerPort from the same [qelwebs] section of the file.
  EXPECT_EQ(QelWebspace(QelString("qelwebs"), QelString("qel")).indexerPort(), 4000);
}

TEST(ConfigurationTest, RefusedValuesNameFileSectionAndKey) {
  // Each case writes one key with one value into an otherwise valid file. `id` is the expected
  // error id and `words` must appear in the report.
  struct Case {
    const char* key;
    const char* value;
    unsigned long id;
    const char* words;
    bool whole = false;  // the words are all the line says after the section
  };
  // The value "<absent>" leaves the key out, so that case expects 1003 (missing) rather than 1004
  // (a refused value). Among the values, "2147483648" is one past the largest 32-bit signed int,
  // "12x" has trailing text, "nan" is not a finite number and "" is empty.
  const Case cases[] = {
      {"reportInterval", "<absent>", 1003, "key reportInterval is missing"},
      {"reportInterval", "0", 1004, "key reportInterval = 0 is outside 1"},
      {"reportInterval", "abc", 1004, "key reportInterval = \"abc\""},
      {"schedulerInterval", "2147483648", 1004, "key schedulerInterval"},
      {"schedulerBatchSize", "12x", 1004, "key schedulerBatchSize"},
      {"reportRateThreshold", "nan", 1004, "key reportRateThreshold"},
      {"reportAlarmCount", "", 1004, "key reportAlarmCount"},
      // An index name is one folder below the home: nothing outside it is named.
      {"indexName", "../x", 1004,
       "key indexName \"../x\" may hold only letters, digits, '-', '_' and '.' (one folder "
       "name, no '/')",
       true},
      {"indexName", "..", 1004, "key indexName is not a folder name (\"..\")", true},
      {"indexName", ".", 1004, "key indexName is not a folder name (\".\")", true},
      {"indexName", "a/b", 1004, "key indexName \"a/b\" may hold only letters"},
      {"indexName", "/abs", 1004, "key indexName \"/abs\" may hold only letters"},
      {"indexName", "iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii", 1004,
       "key indexName is longer than 64 bytes", true},
      // Who may connect: a malformed value of each key, the whole line.
      {"bindAddress", "localhost", 1004,
       "key bindAddress = \"localhost\" is not an IPv4 or IPv6 address (such as 127.0.0.1, "
       "0.0.0.0, ::1 or ::)",
       true},
      {"bindAddress", "10.0.0.0/8", 1004,
       "key bindAddress = \"10.0.0.0/8\" is not an IPv4 or IPv6 address (such as 127.0.0.1, "
       "0.0.0.0, ::1 or ::)",
       true},
      {"collectorAllow", "127.0.0.1, 10.0.0.0/33", 1004,
       "key collectorAllow = \"127.0.0.1, 10.0.0.0/33\": \"10.0.0.0/33\" has a prefix length "
       "beyond 32 bits",
       true},
      {"collectorAllow", "10.0.0.1/8", 1004,
       "key collectorAllow = \"10.0.0.1/8\": \"10.0.0.1/8\" has bits set past its prefix (the "
       "block is 10.0.0.0/8)",
       true},
      {"collectorAllow", "127.0.0.1 collector.example", 1004,
       "key collectorAllow = \"127.0.0.1 collector.example\": \"collector.example\" is not an "
       "address or an address block",
       true},
      {"collectorAllow", "", 1004, "key collectorAllow = \"\": it names no address", true},
      {"maxConnectionsPerAddress", "0", 1004,
       "key maxConnectionsPerAddress = 0 is outside 1 to 2147483647", true},
      {"maxConnectionsPerAddress", "five", 1004,
       "key maxConnectionsPerAddress = \"five\" is not a whole number that fits 32 bits", true},
      {"bufferLimit", "0", 1004, "key bufferLimit = 0 is outside 1 to 2147483647", true},
      {"bufferLimit", "50e6", 1004,
       "key bufferLimit = \"50e6\" is not a whole number that fits 32 bits", true},
      {"bufferLimit", "-1", 1004, "key bufferLimit = -1 is outside 1 to 2147483647", true},
      {"metricsBindAddress", "::1", 1004,
       "key metricsBindAddress = \"::1\" is not an IPv4 address (such as 127.0.0.1 or 0.0.0.0; "
       "the metrics server serves IPv4 only)",
       true},
      {"metricsBindAddress", "127.0.0.1:9311", 1004,
       "key metricsBindAddress = \"127.0.0.1:9311\" is not an IPv4 address (such as 127.0.0.1 "
       "or 0.0.0.0; the metrics server serves IPv4 only)",
       true},
      {"metricsAllow", "127.0.0.1 ::1", 1004,
       "key metricsAllow = \"127.0.0.1 ::1\": \"::1/128\" is IPv6; the metrics server serves "
       "IPv4 only",
       true},
      {"metricsAllow", "10.0.0.0/", 1004,
       "key metricsAllow = \"10.0.0.0/\": \"10.0.0.0/\" has a prefix length that is not a "
       "number of bits",
       true},
  };
  // A fresh TempHome for each case keeps one bad key from leaking into the next case. SCOPED_TRACE
  // tags each failure with key=value.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    TempHome home(std::map<std::string, std::string>{{c.key, c.value}});
    try {
      QelConfiguration config(QelString("qel.ini"), 1, QelString("qelwebs"));
      // Reaching this line means the constructor took a value it should have refused.
      ADD_FAILURE() << "accepted";
    } catch (const QelException& e) {
      EXPECT_EQ(e.errorId(), c.id);
      std::string report = e.report().str();
      // Every report must name the full path of the file and the section, besides the case's own
      // words.
      EXPECT_NE(report.find(home.path() + "/qel.ini"), std::string::npos) << report;
      EXPECT_NE(report.find("section [qelwebs]"), std::string::npos) << report;
      EXPECT_NE(report.find(c.words), std::string::npos) << report;
      // For whole cases the report must be exactly "Configuration error <id>: <path>/qel.ini,
      // section [qelwebs]: <words>", with nothing more.
      if (c.whole) {
        EXPECT_EQ(report, "Configuration error " + std::to_string(c.id) + ": " + home.path() +
                              "/qel.ini, section [qelwebs]: " + c.words);
      }
    }
  }
}

namespace {
// Opening the configuration for `webspace` fails with `id` and a report
// that holds `words`.
void expectRefused(const char* webspace, unsigned long id, const std::string& words) {
  // The helper opens qel.ini with read mode 1, the same way the tests above do.
  try {
    QelConfiguration c(QelString("qel.ini"), 1, QelString(webspace));
    ADD_FAILURE() << "accepted";
  } catch (const QelException& e) {
    EXPECT_EQ(e.errorId(), id);
    EXPECT_NE(e.report().str().find(words), std::string::npos) << e.report().str();
  }
}
}  // namespace

TEST(ConfigurationTest, MissingFileSectionAndPort) {
  TempHome home;
  // A section that is not in the file is error 1002, not 1003, which is used for a missing key.
  expectRefused("nosuch", 1002, "section [nosuch]: the section is missing");
  // Port 70000 is above 65535, the largest TCP port, so building the webspace throws.
  home.writeIni({{"indexerPort", "70000"}});
  EXPECT_THROW(QelWebspace(QelString("qelwebs"), QelString("qel")), QelExcFatal);
  TempHome empty;
  ::unlink((empty.path() + "/qel.ini").c_str());
  // With qel.ini removed, the refusal is error 1001 and carries the system's text for a missing
  // file.
  expectRefused("qelwebs", 1001, "No such file or directory");
}

TEST(CatalogTest, InsertsArgumentsByPosition) {
  QelCosCatalog catalog(QelString("qelinmsg"));
  ASSERT_FALSE(catalog.path().empty());
  // Message 2 takes three arguments. Their order in the text must follow their positions, and the
  // absence of any '%' shows that every placeholder was filled.
  std::string text = catalog.getMsg(2, "idx", "OTHER", "QELLSSHT").str();
  EXPECT_NE(text.find("idx"), std::string::npos);
  EXPECT_LT(text.find("OTHER"), text.find("QELLSSHT"));
  EXPECT_EQ(text.find('%'), std::string::npos);
  // A message the catalog does not hold still gives one line with everything.
  EXPECT_EQ(catalog.getMsg(99, "a", nullptr, "c").str(),
            "message 99 of catalog qelinmsg (not in " + catalog.path() + "): a, c");
  QelCosCatalog missing(QelString("nosuchcatalog"));
  EXPECT_EQ(missing.getMsg(3).str(), "message 3 of catalog nosuchcatalog (catalog file not found)");
}

TEST(DocQueueTest, PrependAllKeepsOrder) {
  QelDocQueue q, front;
  q.add(9);
  front.add(7);
  front.add(8);
  // prependAll puts front's ids ahead of q's and empties front, so the ids come out as 7, 8, 9.
  q.prependAll(front);
  EXPECT_TRUE(front.isEmpty());
  ASSERT_EQ(q.numberOfElements(), 3u);
  EXPECT_EQ(q.takeFirst(), 7);
  EXPECT_EQ(q.takeFirst(), 8);
  EXPECT_EQ(q.takeFirst(), 9);
  EXPECT_TRUE(q.isEmpty());
}

// A thread that lowers its priority lowers its own only: the process's
// other threads (those that answer collectors) keep theirs.
TEST(ThreadPriorityTest, LoweringIsTheCallingThreadsOwn) {
  // getpriority with PRIO_PROCESS and a thread id reads that one thread's nice value, which is
  // what lets the worker and this thread be compared.
  const auto nice = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
  const int before = nice();
  int inside = 0;
  std::string refused = "not run";
  std::thread worker([&] {
    // An empty string from osLowerCurrentThreadPriority means it succeeded; the preset "not run"
    // would show that the worker never ran.
    refused = osLowerCurrentThreadPriority(3);
    inside = nice();
  });
  worker.join();
  EXPECT_EQ(refused, "");
  // A nice value cannot go above 19. From a nice of 18, raising it by 3 gives 19, not 21.
  EXPECT_EQ(inside, std::min(before + 3, 19));
  // The calling thread keeps its nice value after the worker lowered its own.
  EXPECT_EQ(nice(), before);
}

TEST(SleepTest, ZeroOrLessReturnsAtOnceAndFakeReplaces) {
  auto start = qeltest::Clock::now();
  osSleepSeconds(0);
  osSleepSeconds(-5);
  // The 500 ms bound leaves room for a slow machine while still catching a real sleep.
  EXPECT_LT(qeltest::Clock::now() - start, std::chrono::milliseconds(500));
  long asked = 0;
  // The fake replaces the real sleep and only records the seconds asked for.
  setSleepFunctionForTesting([&](long s) { asked = s; });
  osSleepSeconds(60);
  // Resetting the fake before the check means the tests that follow sleep for real, even if the
  // check fails.
  setSleepFunctionForTesting(nullptr);
  EXPECT_EQ(asked, 60);
}

TEST(ConfigurationTest, WebspaceSharesTheReadingOfAnOpenConfiguration) {
  TempHome home(std::map<std::string, std::string>{{"indexerPort", "4000"}});
  {
    // While this configuration is open, QelWebspace uses the values read when it opened. The
    // rewrite to 4001 is not seen, and the port stays 4000.
    QelConfiguration c(QelString("qel.ini"), 1, QelString("qelwebs"));
    home.writeIni({{"indexerPort", "4001"}});
    EXPECT_EQ(QelWebspace(QelString("qelwebs"), QelString("qel")).indexerPort(), 4000);
  }
  // With no configuration open, the file is read anew.
  EXPECT_EQ(QelWebspace(QelString("qelwebs"), QelString("qel")).indexerPort(), 4001);
  // 1 is the only way of reading a configuration.
  EXPECT_THROW(QelConfiguration(QelString("qel.ini"), 0, QelString("qelwebs")), QelExcFatal);
}

TEST(DocQueueTest, BlocksKeepOrderAcrossTheirEdgesAndMovesInBulk) {
  // Three whole blocks plus 17 ids spread the ids over four blocks. Starting at -5 puts negative
  // ids in as well.
  constexpr std::size_t kIds = 3 * QelDocQueue::kBlockIds + 17;
  QelDocQueue q;
  std::vector<std::int32_t> expected;
  for (std::size_t i = 0; i < kIds; ++i) expected.push_back(static_cast<std::int32_t>(i) - 5);
  // The first 100 ids go in by addMany and the rest one at a time, so both ways of adding must
  // keep the order.
  q.addMany(expected.data(), 100);
  for (std::size_t i = 100; i < kIds; ++i) q.add(expected[i]);
  EXPECT_EQ(q.numberOfElements(), kIds);
  EXPECT_EQ(q.toVector(), expected);
  EXPECT_EQ(std::vector<std::int32_t>(q.begin(), q.end()), expected);
  QelDocQueue batch;
  batch.add(-100);
  // batch already holds -100, and kBlockIds + 3 ids move to its end, giving kBlockIds + 4 in all.
  // After -100 and expected[0] are taken, kBlockIds + 2 remain.
  q.moveFirstTo(batch, QelDocQueue::kBlockIds + 3);  // across a block's end
  EXPECT_EQ(batch.numberOfElements(), QelDocQueue::kBlockIds + 4);
  EXPECT_EQ(batch.takeFirst(), -100);
  EXPECT_EQ(batch.takeFirst(), expected[0]);
  // The remaining ids, expected[1] through expected[kBlockIds + 2], go back in front of q's rest.
  // This leaves q holding every id but expected[0], in order.
  q.prependAll(batch);
  EXPECT_TRUE(batch.isEmpty());
  std::vector<std::int32_t> back(expected.begin() + 1, expected.end());
  EXPECT_EQ(q.toVector(), back);
  while (!q.isEmpty()) q.takeFirst();
  q.add(7);  // a drained queue takes ids again
  EXPECT_EQ(q.toVector(), std::vector<std::int32_t>{7});
}

TEST(ConfigurationTest, MistakesAreNamed) {
  TempHome home;
  const std::string ini = home.path() + "/qel.ini";
  auto write = [&](const std::string& text) { home.writeFile("qel.ini", text); };
  // `good` holds every required key except reportInterval, so each test text adds that key in some
  // form.
  const std::string good =
      "indexName = i\nindexerPort = 4000\nreportRateThreshold = 1\nreportAlarmCount = 0\n"
      "schedulerInterval = 1\nschedulerBatchSize = 10\n";
  // A typing mistake in a key that must be there.
  write("[qelwebs]\n" + good + "reportIntervall = 5\n");
  // The near miss "reportIntervall" is named as a likely typing mistake, beside the usual 1003 for
  // a missing key.
  expectRefused("qelwebs", 1003,
                "key reportInterval is missing (the section has reportIntervall: is it a typing "
                "mistake?)");
  // A line that is no line of such a file ends the start with its number.
  write("[qelwebs]\n" + good + "reportInterval 5\n");
  expectRefused(
      "qelwebs", 1005,
      ini + " line 8: \"reportInterval 5\" is neither a [section], a comment nor key = value");
  // A key the indexer does not know and a key set twice are warnings.
  write("[qelwebs]\n" + good +
        "reportInterval = 5\nreportAlarmCoutn = 2\nfoo = 1\n"
        "reportInterval = 7\n");
  QelConfiguration c(QelString("qel.ini"), 1, QelString("qelwebs"));
  EXPECT_EQ(c.reportInterval(), 7);
  const std::string where = "Configuration warning: " + ini + ", section [qelwebs]: ";
  // The expected vector fixes both the warnings' text and their order. "foo" gets no suggestion,
  // while "reportAlarmCoutn" is matched to reportAlarmCount. The last warning appears because the
  // file sets neither bindAddress nor collectorAllow.
  EXPECT_EQ(
      c.warnings(),
      (std::vector<std::string>{
          where + "key foo is not one the indexer knows; it is left alone",
          where + "key reportAlarmCoutn is not one the indexer knows; did you mean "
                  "reportAlarmCount?",
          where + "key reportInterval is set on line 8 and again on line 11; line 11 holds",
          where + "the collector port listens beyond this machine (bindAddress = 0.0.0.0, the "
                  "default) and collectorAllow is not set: every host that reaches it may send "
                  "ids; set collectorAllow to the collectors' addresses and blocks, or "
                  "bindAddress = 127.0.0.1"}));
}

// Who may connect: the keys' values, their defaults, and the warning when
// the collector port listens beyond this machine and takes every peer.
TEST(ConfigurationTest, WhoMayConnect) {
  // With bindAddress left out, every network key falls back to its default.
  TempHome home(qeltest::Keys{{"bindAddress", "<absent>"}});
  const std::string where =
      "Configuration warning: " + home.path() + "/qel.ini, section [qelwebs]: ";
  auto open = [] { return QelConfiguration(QelString("qel.ini"), 1, QelString("qelwebs")); };
  {
    QelConfiguration c(QelString("qel.ini"), 1, QelString("qelwebs"));
    EXPECT_EQ(c.bindAddress().text(), "0.0.0.0");
    EXPECT_TRUE(c.bindAddress().isAny() && c.bindAddress().isIpv4());
    // A null collectorAllow means no allow-list is set. A maxConnectionsPerAddress of 0 is the
    // default here, even though a value of 0 written in the file is refused.
    EXPECT_EQ(c.collectorAllow(), nullptr);
    EXPECT_EQ(c.maxConnectionsPerAddress(), 0);
    EXPECT_EQ(c.metricsBindAddress().text(), "0.0.0.0");
    EXPECT_EQ(c.metricsAllow(), nullptr);
    ASSERT_EQ(c.warnings().size(), 1u);
    // rfind(prefix, 0) == 0 checks that the warning starts with the prefix.
    EXPECT_EQ(c.warnings()[0].rfind(where + "the collector port listens beyond this machine "
                                            "(bindAddress = 0.0.0.0, the default) and "
                                            "collectorAllow is not set",
                                    0),
              0u)
        << c.warnings()[0];
  }
  // Binding to every IPv6 address ("::") raises no warning once collectorAllow is set.
  home.writeIni({{"bindAddress", "::"},
                 {"collectorAllow", "127.0.0.1, fd00::/8"},
                 {"maxConnectionsPerAddress", "5"},
                 {"metricsBindAddress", "127.0.0.1"},
                 {"metricsAllow", "127.0.0.1 10.0.0.0/8"}});
  {
    QelConfiguration c(QelString("qel.ini"), 1, QelString("qelwebs"));
    EXPECT_EQ(c.bindAddress().text(), "::");
    ASSERT_NE(c.collectorAllow(), nullptr);
    EXPECT_EQ(c.collectorAllow()->blocks().size(), 2u);
    EXPECT_EQ(c.maxConnectionsPerAddress(), 5);
    EXPECT_EQ(c.metricsBindAddress().text(), "127.0.0.1");
    ASSERT_NE(c.metricsAllow(), nullptr);
    EXPECT_EQ(c.metricsAllow()->blocks()[1].text(), "10.0.0.0/8");
    EXPECT_TRUE(c.warnings().empty());
  }
  // Loopback needs no allow-list; another address of the machine does.
  for (const char* loopback : {"127.0.0.1", "127.0.0.2", "::1"}) {
    home.writeIni({{"bindAddress", loopback}});
    EXPECT_TRUE(open().warnings().empty()) << loopback;
  }
  for (const char* beyond : {"10.1.2.3", "::", "0.0.0.0"}) {
    home.writeIni({{"bindAddress", beyond}});
    std::vector<std::string> warnings = open().warnings();
    ASSERT_EQ(warnings.size(), 1u) << beyond;
    // For an address written in the file, the parentheses hold only the address: ") and" must
    // follow it directly, unlike the default's ", the default".
    EXPECT_NE(warnings[0].find("(bindAddress = " + std::string(beyond) +
                               ") and collectorAllow is not set"),
              std::string::npos)
        << warnings[0];
  }
}

// The sample configuration is read as it is, and is safe: loopback only.
TEST(ConfigurationTest, TheSampleListensOnLoopbackOnly) {
  TempHome home;
  // The sample is copied verbatim from the source tree's etc folder, so any change to it is
  // checked here.
  std::ifstream sample(std::string(QEL_SOURCE_DIR) + "/etc/qel.ini");
  ASSERT_TRUE(sample);
  std::stringstream text;
  text << sample.rdbuf();
  home.writeFile("qel.ini", text.str());
  QelConfiguration c(QelString("qel.ini"), 1, QelString("qelwebs"));
  EXPECT_TRUE(c.warnings().empty());
  EXPECT_TRUE(c.bindAddress().isLoopback());
  ASSERT_NE(c.collectorAllow(), nullptr);
  EXPECT_GT(c.maxConnectionsPerAddress(), 0);
  EXPECT_TRUE(c.metricsBindAddress().isLoopback());
  ASSERT_NE(c.metricsAllow(), nullptr);
  // The sample leaves bufferLimit at the default.
  EXPECT_EQ(c.bufferLimit(), QelConfiguration::kDefaultBufferLimit);
}

// When memory runs out the new-handler prints one fixed line, allocating
// nothing, and the process ends with status 255, not by a signal.
TEST(NewHandlerDeathTest, OutOfMemoryEndsWithALineAndStatus255) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Under a sanitizer, the sanitizer's allocator reports the failed allocation itself instead of
  // reaching the new-handler.
  GTEST_SKIP() << "a sanitizer's allocator reports a huge allocation itself";
#else
  // The threadsafe style runs the death test in a freshly started process rather than in a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // dup2 sends stdout to stderr, which EXPECT_EXIT matches, after first flushing what stdout
  // already buffered. `volatile` keeps the 2^62-byte request from being folded away, and writing
  // p[0] uses the result.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(2, 1);
        std::set_new_handler(qelNewHandler);
        volatile std::size_t huge = std::size_t{1} << 62;
        char* p = new char[huge];
        p[0] = 1;
      },
      ::testing::ExitedWithCode(255), "^qelNewHandler: out of memory; the process ends");
#endif
}

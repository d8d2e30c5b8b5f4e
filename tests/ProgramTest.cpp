// SPDX-License-Identifier: GPL-2.0-or-later
// The indexer program's start: command line, configuration failures and a
// port that is taken, each with its console line and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "common/QelStopFlags.h"
#include "kernel/os/QelFile.h"
#include "kernel/os/QelSocket.h"
#include "tests/TestSupport.h"

using qeltest::runProgram;
using qeltest::TempHome;

// Each argument list here is refused with status 255: a short flag, a flag with a letter after it,
// and two operands where the usage allows at most one webspace.
TEST(ProgramTest, UsageMessageOpensNoConfiguration) {
  TempHome home;
  ::unlink((home.path() + "/qel.ini").c_str());  // opening it would fail with 233
  // The usage line must be printed before qel.ini is read, since the file was just removed and
  // reading it would fail with another status.
  for (auto args : std::vector<std::vector<std::string>>{{"-h"}, {"-hx"}, {"a", "b"}}) {
    SCOPED_TRACE(args[0]);
    auto r = runProgram("qelindexer", args);
    EXPECT_EQ(r.status, 255);
    // rfind(..., 0) returning 0 means the output starts with the usage text, so any line printed
    // before it fails the check.
    EXPECT_EQ(r.output.rfind("Usage: qelindexer [--UseQELTavoTermEvent] [webspace]", 0), 0u)
        << r.output;
    // Exactly one newline means the usage line is all that is printed.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1);
  }
}

// Each case runs the program once against the temporary home and expects its exit status and its
// report line somewhere in the output.
TEST(ProgramTest, StartUpFailuresPrintTheKernelsReport) {
  struct Case {
    std::vector<std::string> args;
    bool withIni;
    // Exit statuses keep only the low 8 bits of the error number, so 1004 & 0xFF is 236 and 1001 &
    // 0xFF is 233.
    int status;
    std::string line;
    // Keys written into qel.ini when withIni is set; most cases use none.
    qeltest::Keys keys = {};
    bool onlyLine = false;  // the line is all the program prints
  };
  TempHome home;
  // The report names the file and the section it read; the "-H" case shows that an operand is
  // taken as the section name to look up.
  const std::string section = home.path() + "/qel.ini, section [qelwebs]: ";
  const std::string error = "Configuration error 1004: " + section;
  const Case cases[] = {
      {{"-H"}, true, 1002 & 0xFF, home.path() + "/qel.ini, section [-H]: the section is missing"},
      {{},
       false,
       1001 & 0xFF,
       "Configuration error 1001: cannot read configuration file " + home.path() +
           "/qel.ini: open: No such file or directory"},
      // A malformed value of each key of who may connect: one line, before
      // anything listens.
      {{},
       true,
       1004 & 0xFF,
       error + "key bindAddress = \"127.0.0.256\" is not an IPv4 or IPv6 address (such as "
               "127.0.0.1, 0.0.0.0, ::1 or ::)",
       {{"bindAddress", "127.0.0.256"}},
       true},
      {{},
       true,
       1004 & 0xFF,
       error + "key collectorAllow = \"127.0.0.1 10.0.0.0/33\": \"10.0.0.0/33\" has a prefix "
               "length beyond 32 bits",
       {{"collectorAllow", "127.0.0.1 10.0.0.0/33"}},
       true},
      {{},
       true,
       1004 & 0xFF,
       error + "key maxConnectionsPerAddress = -1 is outside 1 to 2147483647",
       {{"maxConnectionsPerAddress", "-1"}},
       true},
      {{},
       true,
       1004 & 0xFF,
       error + "key metricsBindAddress = \"any\" is not an IPv4 address (such as 127.0.0.1 or "
               "0.0.0.0; the metrics server serves IPv4 only)",
       {{"metricsPort", "9311"}, {"metricsBindAddress", "any"}},
       true},
      {{},
       true,
       1004 & 0xFF,
       error + "key metricsAllow = \"fd00::/8\": \"fd00::/8\" is IPv6; the metrics server "
               "serves IPv4 only",
       {{"metricsPort", "9311"}, {"metricsAllow", "fd00::/8"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The file is rewritten with this case's keys so earlier keys do not carry over; removing it
    // gives error 1001.
    if (c.withIni)
      home.writeIni(c.keys);
    else
      ::unlink((home.path() + "/qel.ini").c_str());
    auto r = runProgram("qelindexer", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
    // For the malformed access keys, the report must be the whole output: nothing else is printed
    // first.
    if (c.onlyLine) {
      EXPECT_EQ(r.output, c.line + "\n");
    }
  }
}

TEST(ProgramTest, PortInUseEndsTheProcessWithTheKernelsReport) {
  TempHome home;
  // Makes the qelwebs index before the indexer starts; ASSERT ends the test here if qelidx fails.
  ASSERT_EQ(runProgram("qelidx", {"create", "qelwebs", "--engine", "ids"}).status, 0);
  // Holding the indexer's port in a listening socket makes its bind fail with EADDRINUSE; 1010 &
  // 0xFF gives status 242.
  QelSocket taken(home.port());
  taken.listen();
  auto r = runProgram("qelindexer", {});
  EXPECT_EQ(r.status, 1010 & 0xFF);
  const std::string line = "Socket error 1010: bind: Address already in use (port " +
                           std::to_string(home.port()) + " of 127.0.0.1)\n";
  // Without this guard, size() - line.size() would wrap around on a short output, and substr would
  // throw.
  ASSERT_GE(r.output.size(), line.size()) << r.output;
  EXPECT_EQ(r.output.substr(r.output.size() - line.size()), line);  // the last line
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 2)
      << r.output;  // after the journal's
}

// Every program answers --help and --version with status 0, as Linux users
// expect; the tools say where they look ($QEL_HOME) and what they did.
TEST(ProgramTest, HelpVersionAndWhatTheToolsSay) {
  TempHome home;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string words;
  };
  const std::string version = "1.1.0";
  // The cases share the home and run in order: the first "list" finds no index folder, and create,
  // hold, release, check and the last list act on the one index made between them.
  const Case cases[] = {
      {"qelindexer", {"--help"}, 0, "Usage: qelindexer [--UseQELTavoTermEvent] [webspace]"},
      {"qelindexer", {"--version"}, 0, "qelindexer " + version},
      {"qelindexer", {"-hx"}, 255, "Usage: qelindexer"},
      {"qelidx", {"--help"}, 0, "$QEL_HOME is now " + home.path()},
      {"qelidx", {"--version"}, 0, "qelidx " + version},
      {"qelidx", {}, 2, "qelidx: a verb is needed"},
      {"qelidx", {"list"}, 1, "no indexes: " + home.path() + "/index does not exist"},
      {"qelcollect", {"--help"}, 0, "default: indexerPort of the webspace in $QEL_HOME/qel.ini"},
      {"qelcollect", {"--version"}, 0, "qelcollect " + version},
      {"qelevent", {"--help"}, 0, "usage: qelevent create|set|remove"},
      {"qelevent", {"--version"}, 0, "qelevent " + version},
      {"qelidx",
       {"create", "qelwebs", "--engine", "ids"},
       0,
       "index qelwebs made in " + home.path() + "/index/qelwebs (engine ids"},
      {"qelidx", {"hold", "qelwebs"}, 0, "index qelwebs is held: the indexer takes no work"},
      {"qelidx", {"release", "qelwebs"}, 0, "index qelwebs is released"},
      {"qelidx", {"check", "qelwebs"}, 0, "index qelwebs: every file is intact"},
      {"qelidx", {"list"}, 0, "qelwebs ids -\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + (c.args.empty() ? "" : " " + c.args[0]));
    auto r = runProgram(c.program, c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.words), std::string::npos) << r.output;
  }
  // qelcollect finds the port in $QEL_HOME/qel.ini, and counts as it should.
  auto indexer = qeltest::startIndexer(home);
  ASSERT_TRUE(indexer);
  // No port is given, so qelcollect reads the indexer's port from qel.ini, and the running indexer
  // acknowledges the single record.
  auto one = runProgram("qelcollect", {"--ack", "new", "5"});
  EXPECT_EQ(one.output, "1 record acknowledged\n");
  // SIGINT asks the indexer to stop; a clean stop must end with status 0 within 60 seconds.
  indexer->signal(SIGINT);
  EXPECT_EQ(indexer->waitExit(60), 0);
}

// A name that is not one folder name is refused before anything is
// written: one line naming the operand, status 2, nothing made in the home
// or beside it.
TEST(ProgramTest, CreateRefusesANameThatIsNotOneFolder) {
  TempHome home;
  // "../x" would land in this parent folder, so its state there is checked as well as the home's.
  const std::string parent = qelParentFolder(home.path());
  struct Case {
    std::string name;
    std::string words;
  };
  const Case cases[] = {
      {"../x", "may hold only letters"},
      {"..", "is not a folder name"},
      {".", "is not a folder name"},
      {"a/b", "may hold only letters"},
      {"/abs", "may hold only letters"},
      {"", "is empty"},
      {std::string(65, 'a'), "is longer than 64 bytes"},
  };
  const std::vector<std::string> homeBefore = qelListFolder(home.path());
  const bool besideBefore = qelFileExists(parent + "/x");
  for (const Case& c : cases) {
    // Each name is tried with both engines, so the name is refused whichever engine is chosen.
    for (const char* engine : {"text", "ids"}) {
      SCOPED_TRACE("\"" + c.name + "\" --engine " + engine);
      auto r = runProgram("qelidx", {"create", c.name, "--engine", engine});
      EXPECT_EQ(r.status, 2);
      // The single line must start by naming the create operand.
      EXPECT_EQ(r.output.rfind("qelidx: create NAME: the index name ", 0), 0u) << r.output;
      EXPECT_NE(r.output.find(c.words), std::string::npos) << r.output;
      EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    }
  }
  // The home's listing must match the snapshot taken before the runs, and no index folder may have
  // been made.
  EXPECT_EQ(qelListFolder(home.path()), homeBefore);
  EXPECT_EQ(qelFileExists(parent + "/x"), besideBefore);  // "../x" beside the home
  EXPECT_FALSE(qelFileExists(home.path() + "/index"));
}

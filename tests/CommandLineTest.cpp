// SPDX-License-Identifier: GPL-2.0-or-later
// The command line: the webspace name, the usage message, and the
// termination-event option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/QelDriver.h"
#include "driver/QelStopControl.h"

namespace {
// Builds a null-terminated argv whose pointers point into the strings of text, so text must not
// change afterwards; argc counts the strings, not the final null.
struct Args {
  explicit Args(std::vector<std::string> a) : text(std::move(a)) {
    for (auto& s : text) argv.push_back(s.data());
    argv.push_back(nullptr);
    argc = static_cast<int>(text.size());
  }
  std::vector<std::string> text;
  std::vector<char*> argv;
  int argc;
};
}  // namespace

TEST(CommandLineTest, Table) {
  struct Case {
    std::vector<std::string> args;
    bool eventOptionTaken;
    QelCommandLine result;
    const char* webspace;
  };
  // Only lowercase -h, even with more characters after it, asks for usage, and so do two names;
  // the event option is taken only as the first argument and only in this exact spelling, so after
  // a name it gives usage.
  const Case cases[] = {
      {{"qelindexer"}, false, QelCommandLine::serve, "qelwebs"},
      {{"qelindexer", "web1"}, false, QelCommandLine::serve, "web1"},
      {{"qelindexer", ""}, false, QelCommandLine::serve, ""},
      {{"qelindexer", "-H"}, false, QelCommandLine::serve, "-H"},
      {{"qelindexer", "-h"}, false, QelCommandLine::usage, nullptr},
      {{"qelindexer", "-hx"}, false, QelCommandLine::usage, nullptr},
      {{"qelindexer", "a", "b"}, false, QelCommandLine::usage, nullptr},
      {{"qelindexer", "web1", "--UseQELTavoTermEvent"}, false, QelCommandLine::usage, nullptr},
      {{"qelindexer", "--UseQELTavoTermEvent"}, true, QelCommandLine::serve, "qelwebs"},
      {{"qelindexer", "--UseQELTavoTermEvent", "web2"}, true, QelCommandLine::serve, "web2"},
      {{"qelindexer", "--useqeltavotermevent"},
       false,
       QelCommandLine::serve,
       "--useqeltavotermevent"},
  };
  for (const Case& c : cases) {
    Args a(c.args);
    SCOPED_TRACE(a.argc > 1 ? c.args[1] : "(none)");
    // A copy, because setUpTermEvent lowers the count it is given while a.argc keeps the original.
    int argc = a.argc;
    // The event does not exist here: the option is taken out all the same
    // and the interrupt mode stays.
    EXPECT_FALSE(setUpTermEvent(argc, a.argv.data()));
    // Taking the option shifts the rest down: for "--UseQELTavoTermEvent", "web2" the count goes
    // from 3 to 2, the null moves to argv[2] and web2 is read as the webspace.
    EXPECT_EQ(argc, a.argc - (c.eventOptionTaken ? 1 : 0));
    EXPECT_EQ(a.argv[argc], nullptr);
    QelString webspace;
    EXPECT_EQ(qelReadCommandLine(argc, a.argv.data(), webspace), c.result);
    if (c.webspace) {
      EXPECT_STREQ(webspace.c_str(), c.webspace);
    }
  }
}

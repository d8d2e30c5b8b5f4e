// SPDX-License-Identifier: GPL-2.0-or-later
// The administration of an index, chosen by its info file: the engine of
// each kind of index, a damaged or missing one, and the verbs both engines
// share, with the one line of a verb an engine cannot do.
#include <gtest/gtest.h>

#include <memory>

#include "index/QelIndexFiles.h"
#include "index/routing/QelIndexAdmins.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"
#include "tests/TestSupport.h"

namespace {

// SetUp leaves three indexes in the temporary home: bare on the ids engine, words on the text
// engine in German, and damaged, a folder whose info file fails its checksum.
class IndexAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qelIndexAdminForEngine("ids")->create(QelString("bare"), "QELLSSHT", "", 1);
    qelIndexAdminForEngine("text")->create(QelString("words"), "QELLSSHT", "german", 1);
    qelMakeFolders(qelIndexFolder(QelString("damaged")));
    std::string info = qelEncodeIndexInfoFile(QelIndexInfoFile{"QELLSSHT", "text", "english", ""});
    // XOR with 0x20 flips one bit of byte 3, and the test expects error 1022 for that index.
    info[3] ^= 0x20;  // a flipped bit the checksum catches
    qelWriteFileDurably(qelIndexFolder(QelString("damaged")) + "/" + kIndexInfo, info);
  }

  // Members are built before SetUp runs, so the temporary home already exists when the indexes are
  // created.
  qeltest::TempHome home;
};

TEST_F(IndexAdminTest, TheInfoFileChoosesTheEngine) {
  struct Case {
    std::string name;
    std::string engine;  // "" when refused
    // The errorId expected when the index is refused; 0 when an admin is returned.
    unsigned error;
  };
  // An absent name, a path that climbs out with "..", and an empty name all give 1020, the same
  // error as a missing index.
  const Case cases[] = {
      {"bare", "ids", 0},   {"words", "text", 0},        {"damaged", "", 1022},
      {"absent", "", 1020}, {"../index/bare", "", 1020}, {"", "", 1020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.name + "\"");
    try {
      std::unique_ptr<QelIndexAdmin> admin = qelIndexAdminOf(QelString(c.name));
      EXPECT_EQ(admin->engine(), c.engine);
    } catch (const QelException& e) {
      EXPECT_EQ(c.engine, "") << e.report().str();
      EXPECT_EQ(e.errorId(), c.error) << e.report().str();
    }
  }
  // An unknown engine name yields a null admin rather than an exception.
  EXPECT_EQ(qelIndexAdminForEngine("other"), nullptr);
}

TEST_F(IndexAdminTest, BothEnginesDoTheSameVerbs) {
  // Both engines go through the same steps: hold makes the index unavailable, and release restores
  // it. A new index gives an empty dump and an empty check, and creating it again throws.
  for (const char* n : {"bare", "words"}) {
    SCOPED_TRACE(n);
    const QelString name(n);
    std::unique_ptr<QelIndexAdmin> admin = qelIndexAdminOf(name);
    EXPECT_TRUE(admin->status(name).counts.available);
    admin->hold(name);
    EXPECT_FALSE(admin->status(name).counts.available);
    admin->release(name);
    EXPECT_TRUE(admin->status(name).counts.available);
    EXPECT_TRUE(admin->dump(name).empty());
    EXPECT_TRUE(admin->check(name).empty());
    EXPECT_THROW(admin->create(name, "QELLSSHT", "", 1), QelExcFatal);  // it exists
  }
  const QelIndexAdminStatus text = qelIndexAdminOf(QelString("words"))->status(QelString("words"));
  ASSERT_FALSE(text.details.empty());
  // For the text engine, the first detail is the language given at create.
  EXPECT_EQ(text.details[0], (std::pair<std::string, std::string>{"language", "german"}));
  qelIndexAdminOf(QelString("words"))->compact(QelString("words"));
  // Only the text engine compacts: on an ids index the verb throws QelIndexVerbRefused with a
  // one-line reason.
  try {
    qelIndexAdminOf(QelString("bare"))->compact(QelString("bare"));
    ADD_FAILURE() << "an ids index was compacted";
  } catch (const QelIndexVerbRefused& e) {
    EXPECT_EQ(std::string(e.what()), "index bare is an ids index: its engine merges by itself");
  }
}

}  // namespace

// The data folder under ProgramData with its own access list, and whole-file replacement.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/state_files.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

// Puts ProgramData back as it was when it goes.
class ProgramData {
 public:
  // When the variable is unset saved_ stays empty, and the destructor takes empty to mean that it
  // has to be unset again.
  ProgramData() {
    if (const char* v = std::getenv("ProgramData")) saved_ = v;
  }
  ~ProgramData() {
    if (saved_.empty()) platform::testing::unsetEnv("ProgramData");
    else platform::testing::setEnv("ProgramData", saved_);
  }

 private:
  std::string saved_;
};

TEST(StateFolder, IsQuarloUnderProgramData) {
  // Declared before the first change to the environment, so the old value comes back when the test
  // ends, also after a failed check.
  ProgramData keep;
  struct Case {
    const char* value;  // null: unset
    const char* folder;
  };
  // The four cases cover a plain path, a trailing backslash with a non-ASCII name, a bare drive
  // root and no variable at all. A separator already there is not doubled, and without the
  // variable the result is the relative folder "quarlo".
  for (const Case& c : {Case{"C:\\ProgramData", "C:\\ProgramData\\quarlo"},
                        Case{"D:\\Данные\\", "D:\\Данные\\quarlo"},
                        Case{"C:\\", "C:\\quarlo"},
                        Case{nullptr, "quarlo"}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) platform::testing::setEnv("ProgramData", c.value);
    else platform::testing::unsetEnv("ProgramData");
    EXPECT_EQ(platform::defaultStateFolder(), c.folder);
  }
}

TEST(StateFolder, CreatedPrivateWithItsParentsAndKeptWhenThere) {
  TempDir dir("winstate");
  const std::string made = dir / "ProgramData\\sub\\quarlo";
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the call
  // succeeded. Neither ProgramData nor sub exists yet below the temporary folder.
  ASSERT_FALSE(platform::ensurePrivateFolder(made));
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_TRUE(platform::testing::isPrivateFolder(made));
  EXPECT_FALSE(platform::testing::isPrivateFolder(dir / "ProgramData")) << "parents keep their default rights";

  // A folder that is already there keeps the rights it has.
  const std::string there = dir / "there";
  fs::create_directories(there);
  ASSERT_FALSE(platform::ensurePrivateFolder(there));
  EXPECT_FALSE(platform::testing::isPrivateFolder(there));

  // The unnamed stream is destroyed at the end of the statement, so the file is written and closed
  // before the next call meets it.
  std::ofstream(dir / "file") << "x";
  EXPECT_TRUE(platform::ensurePrivateFolder(dir / "file")) << "a file where the folder should be";
}

TEST(StateFolder, ReplaceFileIsWholeAndLeavesNoTemporary) {
  TempDir dir("winreplace");
  const std::string path = dir / "state.json";
  // From the second text on, the call replaces an existing file. The empty text comes last, so any
  // rest of the 100000 bytes before it would show.
  for (const std::string& text : {std::string("{\"want\":true}"), std::string(100000, 'x'), std::string()}) {
    ASSERT_FALSE(platform::replaceFile(path, text));
    EXPECT_EQ(platform::testing::readFile(path), text);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
  // A folder that is not there: an error, and nothing left behind.
  const std::string lost = dir / "missing\\state.json";
  EXPECT_TRUE(platform::replaceFile(lost, "x"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace

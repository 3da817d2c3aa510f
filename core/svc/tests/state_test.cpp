// The state file and the small readers of the service body.
#include <gtest/gtest.h>

#include <fstream>

#include "fakes.h"
#include "platform/state_files.h"

namespace svc {
namespace {

using testing::TempDir;

TEST(StateFile, RoundTripAndOmittedMembers) {
  TempDir dir("svc-state");
  // None of the three nested folders exists yet; save() has to create the whole path.
  StateFile file((dir / "a/b/quarlo"));
  State st;
  st.want = true;
  st.conf = "[Interface]\nPrivateKey = k\n";
  st.ports = "1,2";
  file.save(st);
  // The three fallback members are absent because they still have their default values. The text
  // is compared exactly, so the order of members and the escaping of line feeds are fixed too.
  EXPECT_EQ(testing::readFile(file.path()), R"({"want":true,"conf":"[Interface]\nPrivateKey = k\n","ports":"1,2"})");
  EXPECT_EQ(file.load(), st);

  st.fb = R"({"x":1})";
  // A negative time has to survive the round trip, so leaving the member out may depend on it
  // being zero, not on it being zero or less.
  st.fb_until = -5;
  st.fb_alt = true;
  file.save(st);
  EXPECT_EQ(file.load(), st);
  EXPECT_FALSE(std::filesystem::exists(file.path() + ".tmp"));

  // The folder holds a private key: nobody but the system may look in.
  EXPECT_TRUE(platform::testing::isPrivateFolder(file.folder()));
}

// A data folder whose name the narrow code page cannot spell (on Windows the tests run under
// code page 1251, where UTF-8 bytes name another file).
TEST(StateFile, RoundTripsInAFolderWithACyrillicName) {
  TempDir dir("svc-state-cyr");
  StateFile file(dir / "Данные программ/quarlo");
  State st;
  st.want = true;
  st.conf = "c";
  file.save(st);
  EXPECT_EQ(file.load(), st);
  st.want = false;
  file.save(st);
  EXPECT_EQ(file.load(), st);
}

// The same StateFile object is used after its folder was deleted, so the folder cannot be
// something created once and then taken for granted.
TEST(StateFile, FolderIsCreatedAgainBeforeEachWrite) {
  TempDir dir("svc-state-again");
  StateFile file(dir / "q");
  State st;
  st.conf = "c";
  file.save(st);
  std::filesystem::remove_all(dir / "q");
  st.want = true;
  file.save(st);
  EXPECT_EQ(file.load(), st);
}

TEST(StateFile, LoadNeverFails) {
  TempDir dir("svc-state-bad");
  // The temporary folder itself is the state folder, so the cases below can write the file
  // directly without a save() before them.
  StateFile file(dir.path().string());
  EXPECT_EQ(file.load(), State{});  // no file

  struct Case {
    const char* text;
    State expect;
  };
  // What is left of the record whose members mostly have wrong types: each bad member falls back
  // to its default by itself, and the good "conf" and "fb" are kept.
  State partial;
  partial.conf = "c";
  partial.fb = "f";
  State big;
  big.want = true;
  // The largest signed 64-bit value is read exactly. One more no longer fits, and the last case
  // shows that this drops only fb_until while "want" stays true.
  big.fb_until = 9223372036854775807;
  const std::vector<Case> cases = {
      {"", State{}},
      {"{\"want\":tr", State{}},  // cut off
      {"[true]", State{}},
      {"not json", State{}},
      {R"({"want":"yes","conf":"c","ports":5,"fb":"f","fb_until":1.5,"fb_alt":1})", partial},
      {R"({"want":true,"fb_until":9223372036854775807})", big},
      {R"({"want":true,"fb_until":9223372036854775808})", [] {
         State s;
         s.want = true;
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(file.path(), std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(file.load(), c.expect);
  }
}

TEST(StateFile, SaveFailureIsSilent) {
  TempDir dir("svc-state-fail");
  std::ofstream(dir / "file") << "x";
  // The folder cannot be created, so nothing is written. save() reports nothing to its caller; the
  // loss shows only when load() returns the default state.
  StateFile blocked(dir / "file");  // a file where the folder should be
  State st;
  st.want = true;
  blocked.save(st);
  EXPECT_EQ(blocked.load(), State{});
}

TEST(StateFile, FolderFromTheEnvironment) {
  // systemd hands a list whose first entry is ours; on Windows nobody hands one, and the
  // variable is not read there (a drive letter's colon would cut the path).
  platform::testing::setEnv("STATE_DIRECTORY", "/tmp/quarlo-x:/tmp/other");
  const auto handed = platform::managerStateFolder();
  if (handed) {
    EXPECT_EQ(*handed, "/tmp/quarlo-x");
  }
  EXPECT_EQ(StateFile::defaultFolder(), handed.value_or(platform::defaultStateFolder()));
  platform::testing::unsetEnv("STATE_DIRECTORY");
  EXPECT_EQ(StateFile::defaultFolder(), platform::defaultStateFolder());
}

TEST(StatusText, LastHandshake) {
  struct Case {
    const char* stats;
    int64_t secs;  // 0: the zero time
  };
  // A line counts only if the key starts it and the whole value is a positive number: zero is
  // passed over in favour of the later 42, while "-5", "x" and "3 " with its trailing blank all
  // leave the zero time. The last line needs no line feed.
  for (const Case& c : std::vector<Case>{
           {"", 0},
           {"last_handshake_time_sec=1700000000\n", 1700000000},
           {"public_key=ab\nlast_handshake_time_sec=0\nlast_handshake_time_sec=42\n", 42},
           {"mode=fb\nlast_handshake_time_sec=17", 17},
           {"last_handshake_time_sec=-5\nlast_handshake_time_sec=x\nlast_handshake_time_sec=3 \n", 0},
           {" last_handshake_time_sec=9\nlast_handshake_time_nsec=9\n", 0},
       }) {
    SCOPED_TRACE(c.stats);
    EXPECT_EQ(lastHandshake(c.stats), Clock::time_point(std::chrono::seconds(c.secs)));
  }
}

TEST(StatusText, FallbackRecordWithAlternative) {
  struct Case {
    const char* fb;
    bool alt;
    const char* expect;
  };
  // Only an object with a usable "alt" is rewritten, and only when the flag is set: its keys come
  // out sorted, with "use_alt" added. In the other cases the text is passed on byte for byte, as
  // the unsorted "z" before "alt" shows; a null "alt" counts as none.
  for (const Case& c : std::vector<Case>{
           {R"({"z":1,"alt":{"p":2},"a":"x"})", true, R"({"a":"x","alt":{"p":2},"use_alt":true,"z":1})"},
           {R"({"z":1,"alt":{"p":2}})", false, R"({"z":1,"alt":{"p":2}})"},
           {R"({"z":1,"alt":null})", true, R"({"z":1,"alt":null})"},
           {R"({"z":1})", true, R"({"z":1})"},
           {R"(["alt"])", true, R"(["alt"])"},
           {"not json \"alt\"", true, "not json \"alt\""},
           {"", true, ""},
       }) {
    SCOPED_TRACE(c.fb);
    State st;
    st.fb = c.fb;
    st.fb_alt = c.alt;
    EXPECT_EQ(fbCfg(st), c.expect);
  }
  // Nested far deeper than any record: passed on as it came instead of being decoded and
  // written out again, which would walk it recursively off the end of the stack.
  State deep;
  deep.fb = R"({"alt":1,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  deep.fb_alt = true;
  EXPECT_EQ(fbCfg(deep), deep.fb);
}

}  // namespace
}  // namespace svc

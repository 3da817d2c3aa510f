// The runner's command line and window numbers.
#include <gtest/gtest.h>

#include "command_line.h"
#include "window_settings.h"

namespace quarlo::runner {
namespace {

TEST(RunnerCommandLine, ArgumentsAfterTheProgramNameAsUtf8) {
  const char* argv[] = {"/opt/quarlo/quarlo", "--api", "привет", "bad\xff", "\xc0\xaf", "\xed\xa0\x80", ""};
  const auto args = appArguments(7, argv);
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "--api");
  EXPECT_EQ(args[1], "привет");
  EXPECT_EQ(args[2], "");  // not UTF-8
  EXPECT_EQ(args[3], "");  // an overlong form
  EXPECT_EQ(args[4], "");  // a surrogate
  EXPECT_EQ(args[5], "");
  EXPECT_TRUE(appArguments(1, argv).empty());
}

TEST(RunnerCommandLine, HiddenAnywhereInTheLine) {
  struct Case {
    std::vector<const char*> argv;
    bool hidden;
  } const cases[] = {
      {{"quarlo"}, false},
      {{"quarlo", "--hidden"}, true},
      {{"quarlo", "--api", "x", "--hidden"}, true},
      {{"quarlo", "--hidden-please"}, true},     // a plain substring
      {{"/tmp/--hidden/quarlo"}, true},          // the program's own path counts too
      {{"quarlo", "--hid", "den"}, false},       // a blank between is not the switch
      {{"quarlo", "-hidden"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(startsHidden(static_cast<int>(c.argv.size()), c.argv.data()), c.hidden) << c.argv.back();
  }
}

TEST(RunnerWindow, RectangleScalesWithTheMonitor) {
  EXPECT_EQ(windowRect(1.0), (PixelRect{80, 60, 1100, 720}));
  EXPECT_EQ(windowRect(1.5), (PixelRect{120, 90, 1650, 1080}));
  EXPECT_EQ(windowRect(1.25), (PixelRect{100, 75, 1375, 900}));
  EXPECT_EQ(windowRect(2.0), (PixelRect{160, 120, 2200, 1440}));
  EXPECT_EQ(windowRect(0), windowRect(1.0));
  EXPECT_STREQ(kWindowTitle, "Quarlo");
}

}  // namespace
}  // namespace quarlo::runner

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

TEST(RunnerWindow, PlacedOnTheMonitorNearestTheOriginAtItsScale) {
  struct Case {
    const char* what;
    std::vector<MonitorPlace> monitors;
    int monitor;
    PixelRect physical, logical;
  } cases[] = {
      {"no monitor known", {}, -1, {80, 60, 1100, 720}, {80, 60, 1100, 720}},
      {"one at 100 %", {{{0, 0, 1920, 1080}, 0, 0, 1.0}}, 0, {80, 60, 1100, 720}, {80, 60, 1100, 720}},
      {"one at 150 %", {{{0, 0, 2880, 1620}, 0, 0, 1.5}}, 0, {120, 90, 1650, 1080}, {80, 60, 1100, 720}},
      // A 100 % monitor left of a 200 % primary: the origin lies on the left one.
      {"the origin on the second of two",
       {{{1920, 0, 3840, 2160}, 1920, 0, 2.0}, {{0, 0, 1920, 1080}, 0, 0, 1.0}}, 1, {80, 60, 1100, 720}, {80, 60, 1100, 720}},
      // The primary at 200 % to the right, nothing at the origin: the nearest is the 125 % one
      // below it; the window sits at that monitor's scale, placed from its own corner.
      {"the origin on none: the nearest",
       {{{3000, 0, 3840, 2160}, 3000, 0, 2.0}, {{0, 200, 1600, 900}, 0, 200, 1.25}}, 1, {100, 75, 1375, 900}, {80, 100, 1100, 720}},
      {"equally near: the first", {{{-100, -100, 50, 50}, -100, -100, 1.0}, {{211, -100, 50, 50}, 211, -100, 2.0}}, 0,
       {80, 60, 1100, 720}, {80, 60, 1100, 720}},
      {"a scale of 0 counts as 1", {{{0, 0, 800, 600}, 0, 0, 0.0}}, 0, {80, 60, 1100, 720}, {80, 60, 1100, 720}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WindowPlace p = placeWindow(c.monitors);
    EXPECT_EQ(p.monitor, c.monitor);
    EXPECT_EQ(p.physical, c.physical);
    EXPECT_EQ(p.logical, c.logical);
  }
}

}  // namespace
}  // namespace quarlo::runner

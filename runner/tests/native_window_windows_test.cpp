// The runner's native window under Wine on a display of its own, the prefix at 144 DPI: the
// class, the scaled rectangle, the title bar's theme, the messages the runner handles itself,
// and the program's resources (this test carries the same ones).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native_window_windows.h"

namespace {

using quarlo::runner::win::NativeWindow;
using quarlo::runner::win::WindowHooks;

constexpr wchar_t kPersonalize[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// Sets (or with no value removes) the user's app theme, and removes it when it goes.
class AppTheme {
 public:
  // The value outlives a window, so a leftover would decide the title bar of tests that run later.
  ~AppTheme() { set(std::nullopt); }
  void set(std::optional<DWORD> light) {
    HKEY key = nullptr;
    // Creates the key when the prefix lacks it; any non-zero result is an error, and the theme
    // then stays as it was.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kPersonalize, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr)) return;
    if (light) RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*light), 4);
    else RegDeleteValueW(key, L"AppsUseLightTheme");
    RegCloseKey(key);
  }
};

TEST(RunnerWindow, ClassAndRectangleAt144Dpi) {
  // The numbers below rest on this: 144 / 96 = 1.5, so the origin (80, 60) becomes (120, 90) and
  // 1100 × 720 becomes 1650 × 1080.
  ASSERT_DOUBLE_EQ(quarlo::runner::win::originScale(), 1.5) << "the prefix's LogPixels must be 144";
  auto w = NativeWindow::create({});
  ASSERT_TRUE(w);
  RECT r{};
  GetWindowRect(w->handle(), &r);
  EXPECT_EQ(r.left, 120);
  EXPECT_EQ(r.top, 90);
  EXPECT_EQ(r.right - r.left, 1650);
  EXPECT_EQ(r.bottom - r.top, 1080);
  wchar_t name[64];
  GetClassNameW(w->handle(), name, 64);
  EXPECT_EQ(std::wstring(name), L"QUARLO_RUNNER_WIN32_WINDOW");
  EXPECT_EQ(GetClassLongPtrW(w->handle(), GCL_STYLE), static_cast<ULONG_PTR>(CS_HREDRAW | CS_VREDRAW));
  EXPECT_NE(GetClassLongPtrW(w->handle(), GCLP_HICON), 0u) << "icon resource 101";
  wchar_t title[32];
  GetWindowTextW(w->handle(), title, 32);
  EXPECT_EQ(std::wstring(title), L"Quarlo");
  // The mask lets the window carry further style bits; just the overlapped set has to be complete.
  EXPECT_EQ(GetWindowLongPtrW(w->handle(), GWL_STYLE) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
  EXPECT_FALSE(IsWindowVisible(w->handle())) << "shown only with the app's first frame";
}

TEST(RunnerWindow, TitleBarFollowsTheAppThemeAndStaysWhenItCannotBeRead) {
  AppTheme theme;
  // Set before the window is made, because the first expectation checks the theme picked up during
  // creation.
  theme.set(0);
  auto w = NativeWindow::create({});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->darkTitleBar(), std::optional<bool>(true));
  theme.set(1);
  // Writing the registry value does not send this message to the window, so the test sends it.
  // SendMessageW returns after the window has handled it, so the result can be checked on the next
  // line.
  SendMessageW(w->handle(), quarlo::runner::win::kColorizationChanged, 0, 0);
  EXPECT_EQ(w->darkTitleBar(), std::optional<bool>(false)) << "re-applied on the colorisation change";
  theme.set(0);
  SendMessageW(w->handle(), quarlo::runner::win::kColorizationChanged, 0, 0);
  EXPECT_EQ(w->darkTitleBar(), std::optional<bool>(true));
  theme.set(std::nullopt);
  SendMessageW(w->handle(), quarlo::runner::win::kColorizationChanged, 0, 0);
  EXPECT_EQ(w->darkTitleBar(), std::optional<bool>(true)) << "an unreadable value leaves it alone";

  // The window above kept dark from an earlier reading; a new one has no earlier reading to keep,
  // which separates "unchanged" from "not set".
  auto fresh = NativeWindow::create({});
  EXPECT_EQ(fresh->darkTitleBar(), std::nullopt) << "no value: light, as the system draws it";
}

TEST(RunnerWindow, MessagesGoToTheViewAfterTheControllerDeclines) {
  std::vector<std::string> seen;
  // Captured by reference, so flipping it after creation changes what the hook answers for the
  // same window.
  bool swallowFonts = false;
  WindowHooks hooks;
  // Returning true ends the handling with *result as the answer; returning false passes the
  // message on to the runner's own handling and the hooks below.
  hooks.first = [&](HWND, UINT msg, WPARAM, LPARAM, LRESULT* result) {
    if (msg == WM_FONTCHANGE && swallowFonts) {
      *result = 0;
      return true;
    }
    return false;
  };
  hooks.created = [&](HWND) { seen.push_back("created"); };
  hooks.resized = [&](int w, int h) { seen.push_back("size " + std::to_string(w) + "x" + std::to_string(h)); };
  hooks.fontsChanged = [&] { seen.push_back("fonts"); };
  hooks.activated = [&] { seen.push_back("activated"); };
  auto w = NativeWindow::create(hooks);
  ASSERT_TRUE(w);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "created");
  // Creation may already have reported other events, such as a size; dropping them leaves the list
  // to the messages sent below.
  seen.clear();

  SendMessageW(w->handle(), WM_FONTCHANGE, 0, 0);
  swallowFonts = true;
  SendMessageW(w->handle(), WM_FONTCHANGE, 0, 0);
  SendMessageW(w->handle(), WM_SIZE, SIZE_RESTORED, MAKELPARAM(800, 600));
  SendMessageW(w->handle(), WM_ACTIVATE, WA_ACTIVE, 0);
  // WM_FONTCHANGE went out twice but "fonts" appears once: the second was taken by the first hook.
  // The size comes from the low and high words of lParam, 800 and 600.
  EXPECT_EQ(seen, (std::vector<std::string>{"fonts", "size 800x600", "activated"}));

  // A move to a monitor of another DPI: the rectangle the system suggests, taken as it is
  // (one that fits the test's screen, which bounds a window's size).
  RECT suggested{200, 150, 200 + 1500, 150 + 960};
  // Scaling by itself at 192 DPI would give 2200 × 1440, so finding 1500 × 960 afterwards proves
  // the suggested rectangle was used. The message carries a pointer to the local RECT, which stays
  // valid because SendMessageW waits for the handling.
  SendMessageW(w->handle(), WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));
  RECT r{};
  GetWindowRect(w->handle(), &r);
  EXPECT_EQ(r.left, 200);
  EXPECT_EQ(r.top, 150);
  EXPECT_EQ(r.right - r.left, 1500);
  EXPECT_EQ(r.bottom - r.top, 960);
}

TEST(RunnerWindow, DestroyingTheWindowEndsTheLoopAndTheClass) {
  bool destroyed = false;
  WindowHooks hooks;
  hooks.destroyed = [&] { destroyed = true; };
  auto w = NativeWindow::create(hooks);
  ASSERT_TRUE(w);
  // Posted, not sent, so that the close is handled inside runMessageLoop and the test sees the
  // loop end because of it.
  PostMessageW(w->handle(), WM_CLOSE, 0, 0);  // the default handling destroys it
  EXPECT_EQ(quarlo::runner::win::runMessageLoop(), 0);
  EXPECT_TRUE(destroyed);
  // The NativeWindow object outlives its system window; its handle becomes null instead of
  // dangling.
  EXPECT_EQ(w->handle(), nullptr);
  // w still exists here although its window is gone, and that keeps the class registered. Both
  // objects have to go before the lookup below may fail.
  auto second = NativeWindow::create({});
  ASSERT_TRUE(second) << "the class is still there for another window";
  second.reset();
  w.reset();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  EXPECT_FALSE(GetClassInfoExW(GetModuleHandleW(nullptr), L"QUARLO_RUNNER_WIN32_WINDOW", &wc))
      << "unregistered with the last window";
}

std::wstring versionString(const std::vector<char>& info, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT len = 0;
  const std::wstring path = std::wstring(L"\\StringFileInfo\\041904b0\\") + name;
  if (!VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &len)) return L"<none>";
  return std::wstring(value, len ? len - 1 : 0);
}

TEST(RunnerWindow, VersionAndManifestResources) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  DWORD ignored = 0;
  // The size is 0 when the program has no version resource, so the empty vector stops the test
  // before anything is read from it.
  std::vector<char> info(GetFileVersionInfoSizeW(self, &ignored));
  ASSERT_FALSE(info.empty());
  ASSERT_TRUE(GetFileVersionInfoW(self, 0, static_cast<DWORD>(info.size()), info.data()));
  EXPECT_EQ(versionString(info, L"FileVersion"), L"1.1.24+1002");
  EXPECT_EQ(versionString(info, L"ProductVersion"), L"1.1.24+1002");
  EXPECT_EQ(versionString(info, L"ProductName"), L"Quarlo");
  EXPECT_EQ(versionString(info, L"FileDescription"), L"Quarlo");
  EXPECT_EQ(versionString(info, L"InternalName"), L"Quarlo");
  EXPECT_EQ(versionString(info, L"OriginalFilename"), L"quarlo.exe");

  // Type 24 is RT_MANIFEST, and ID 1 is the one Windows reads for a program when it starts a
  // process.
  HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(res, nullptr);
  // Resource data has no terminating null, so the string is built with the resource's own size.
  const std::string manifest(static_cast<const char*>(LockResource(LoadResource(nullptr, res))),
                             SizeofResource(nullptr, res));
  // Matched as text, so the attribute's spelling and spacing in the manifest count, and
  // PerMonitorV2 has to come first in the element.
  EXPECT_NE(manifest.find("<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2"),
            std::string::npos);
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos) << "Windows 10 and later";
  EXPECT_NE(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101)), nullptr);
}

}  // namespace

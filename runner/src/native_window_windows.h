#pragma once
// The runner's top-level window on Windows, without the UI toolkit: the class, the DPI-scaled
// origin and size, the title bar's theme and the window messages the runner handles itself.
// The toolkit's view sits behind the hooks (it needs a Qt for Windows, which the Windows
// build of these machines lacks); each hook is called after its own handling.
#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "window_settings.h"

namespace quarlo::runner::win {

inline constexpr wchar_t kWindowClass[] = L"QUARLO_RUNNER_WIN32_WINDOW";
inline constexpr int kIconResource = 101;
inline constexpr UINT kColorizationChanged = 0x0320;  // WM_DWMCOLORIZATIONCOLORCHANGED

struct WindowHooks {
  // Sees every message first; true with *result set when it handled the message.
  std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT*)> first;
  std::function<void(HWND)> created;        // WM_CREATE: the view goes in here
  std::function<void(int, int)> resized;    // the new client area
  std::function<void()> activated;          // the view takes the keyboard focus
  std::function<void()> fontsChanged;       // the engine reloads the system fonts
  std::function<void()> destroyed;          // the view controller goes
};

class NativeWindow {
 public:
  // Registers the class when no window has it, and creates the window (not shown) at the
  // runner's origin and size scaled by the DPI of the monitor nearest to the origin.
  static std::unique_ptr<NativeWindow> create(WindowHooks hooks);
  // Destroys the window if it is still there, and unregisters the class with the last one.
  ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  HWND handle() const { return hwnd_; }
  // The dark-mode attribute last given to the window; none while the theme could not be read.
  std::optional<bool> darkTitleBar() const { return dark_; }
  // Reads "AppsUseLightTheme" and sets the immersive-dark-mode attribute from it (light when
  // the value cannot be read: the attribute is then left alone).
  void applyTheme();

 private:
  explicit NativeWindow(WindowHooks hooks) : hooks_(std::move(hooks)) {}
  static LRESULT CALLBACK procedure(HWND, UINT, WPARAM, LPARAM);
  LRESULT handle(UINT, WPARAM, LPARAM);

  WindowHooks hooks_;
  HWND hwnd_ = nullptr;
  std::optional<bool> dark_;
};

// The scale (DPI / 96) of the monitor nearest to the runner's origin.
double originScale();

// Runs the message loop until the quit message; its exit code.
int runMessageLoop();

}  // namespace quarlo::runner::win

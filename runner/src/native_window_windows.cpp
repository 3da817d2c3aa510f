/*
 * Makes one top-level Win32 window and routes its messages to the hooks the caller supplies.
 * Creation registers the shared class, sizes the window by the monitor's DPI and passes the object
 * as creation parameter; the static procedure stores that pointer in the window and forwards
 * messages to the object until WM_DESTROY clears it. That message also posts the quit message that
 * ends the loop. The class count is shared by all windows and has no lock, so they belong on one
 * thread.
 */
#include "native_window_windows.h"

#include <dwmapi.h>
#include <shellscalingapi.h>

namespace quarlo::runner::win {
namespace {

constexpr DWORD kImmersiveDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE, missing from mingw's enum
int windowsWithClass = 0;                 // the class goes when the last of them does

HINSTANCE self() { return GetModuleHandleW(nullptr); }

bool registerClass(WNDPROC procedure) {
  if (windowsWithClass++ > 0) return true;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;  // 3
  wc.lpfnWndProc = procedure;
  wc.hInstance = self();
  wc.hIcon = LoadIconW(self(), MAKEINTRESOURCEW(kIconResource));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW, spelled wide
  wc.lpszClassName = kWindowClass;
  // A class of this name already registered in the process counts as success.
  if (RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) return true;
  // Gives the count back, so the next attempt registers again instead of taking the early return.
  --windowsWithClass;
  return false;
}

void unregisterClass() {
  if (--windowsWithClass == 0) UnregisterClassW(kWindowClass, self());
}

// Looked up at run time: each came with a later Windows than the oldest the runner starts on.
template <class F>
F user32(const char* name) {
  // Null when this Windows lacks the function, so callers test the result before calling.
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

}  // namespace

double originScale() {
  const HMONITOR monitor = MonitorFromPoint(POINT{kOriginX, kOriginY}, MONITOR_DEFAULTTONEAREST);
  using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*);
  HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  auto getDpi = shcore ? reinterpret_cast<GetDpiForMonitorFn>(
                             reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
                       : nullptr;
  UINT x = 96, y = 96;
  if (!getDpi || getDpi(monitor, MDT_EFFECTIVE_DPI, &x, &y) != S_OK) {
    HDC screen = GetDC(nullptr);  // systems before 8.1: the system's DPI
    x = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
    ReleaseDC(nullptr, screen);
  }
  // Divides by a double to keep the fraction: 144 DPI gives 1.5, where integer division would give
  // 1.
  return x / 96.0;
}

std::unique_ptr<NativeWindow> NativeWindow::create(WindowHooks hooks) {
  if (!registerClass(&NativeWindow::procedure)) return nullptr;
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<NativeWindow> w(new NativeWindow(std::move(hooks)));
  const PixelRect r = windowRect(originScale());
  // The object goes in as the creation parameter, so the first message (WM_NCCREATE) finds it.
  if (!CreateWindowExW(0, kWindowClass, L"Quarlo", WS_OVERLAPPEDWINDOW, r.x, r.y, r.width, r.height, nullptr, nullptr,
                       self(), w.get())) {
    unregisterClass();
    return nullptr;
  }
  w->applyTheme();
  return w;
}

NativeWindow::~NativeWindow() {
  // WM_DESTROY runs inside this call, while the hooks still exist; a window already destroyed has
  // left hwnd_ null.
  if (hwnd_) DestroyWindow(hwnd_);
  // Only once the window is gone: the system refuses to unregister a class a window still has.
  unregisterClass();
}

void NativeWindow::applyTheme() {
  DWORD light = 1, size = sizeof light;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
    return;
  const BOOL dark = light == 0;
  // dark_ changes only when the system accepts the attribute; a refusal keeps the earlier value.
  if (SUCCEEDED(DwmSetWindowAttribute(hwnd_, kImmersiveDarkMode, &dark, sizeof dark))) dark_ = dark != FALSE;
}

LRESULT CALLBACK NativeWindow::procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* w = reinterpret_cast<NativeWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!w && msg == WM_NCCREATE) {
    w = static_cast<NativeWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
    w->hwnd_ = hwnd;
    using EnableNonClientDpiScalingFn = BOOL(WINAPI*)(HWND);
    // Has to be called during WM_NCCREATE; it lets the title bar follow the monitor's DPI.
    if (auto enable = user32<EnableNonClientDpiScalingFn>("EnableNonClientDpiScaling")) enable(hwnd);
  }
  return w ? w->handle(msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT NativeWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
  HWND hwnd = hwnd_;
  LRESULT result = 0;
  // A message claimed here skips everything below, for WM_DESTROY the cleanup and the quit message
  // too.
  if (hooks_.first && hooks_.first(hwnd, msg, wp, lp, &result)) return result;
  switch (msg) {
    case WM_CREATE:
      if (hooks_.created) hooks_.created(hwnd);
      return 0;
    case WM_FONTCHANGE:
      if (hooks_.fontsChanged) hooks_.fontsChanged();
      // Breaks instead of returning, so the default procedure sees the message as well.
      break;
    case WM_DESTROY:
      // Later messages, such as WM_NCDESTROY, then go to the default procedure instead of the
      // object.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      if (hooks_.destroyed) hooks_.destroyed();
      PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      if (hooks_.resized) hooks_.resized(LOWORD(lp), HIWORD(lp));
      return 0;
    case WM_ACTIVATE:
      if (hooks_.activated) hooks_.activated();
      return 0;
    case WM_DPICHANGED: {
      // The system suggests this rectangle for the new DPI, given as edges: left 100 and right
      // 1200 make a width of 1100.
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case kColorizationChanged:
      applyTheme();
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

int runMessageLoop() {
  MSG msg;
  // GetMessageW returns 0 for the quit message and -1 on an error; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

}  // namespace quarlo::runner::win

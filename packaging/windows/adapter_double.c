/* The adapter driver's DLL stands in for the vendor's in builds that have no vendor file (CI):
 * the installer carries and removes it like the real one. It exports one function that says
 * what it is, so a test can tell it from the real DLL. */
#include <windows.h>

__declspec(dllexport) const char* QuarloAdapterDouble(void) { return "quarlo adapter double"; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}

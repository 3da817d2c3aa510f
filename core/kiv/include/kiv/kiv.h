#pragma once
// The bridge library's C interface: the app's only way to the tunnel service. Texts are
// NUL-terminated UTF-8; a null argument counts as an empty text. Texts returned here belong to
// the caller, who gives them back with kivFree. Every function may be called from any thread.
#include <stdint.h>

#if defined(_WIN32)
#define KIV_API __declspec(dllexport)
#else
#define KIV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Connects with the given configuration: 0 on success, -1 on failure (see kivError).
KIV_API int32_t kivOn(const char* conf, const char* ports, const char* fb);
// Disconnects; a failure only sets the last error.
KIV_API void kivOff(void);
// The tunnel's status text, empty when no tunnel runs or on failure.
KIV_API char* kivGet(void);
// Asks the service to update itself: 0 started, 1 the service cannot update, -1 failure.
KIV_API int32_t kivUpdate(void);
// The update progress text, empty when none or on failure.
KIV_API char* kivUpdState(void);
// The last error message (empty when none).
KIV_API char* kivError(void);
// Releases a text returned by kivGet, kivUpdState or kivError.
KIV_API void kivFree(char* p);

#ifdef __cplusplus
}
#endif

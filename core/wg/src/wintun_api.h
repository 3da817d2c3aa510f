#pragma once
// The adapter driver's DLL (wintun.dll, shipped beside the service) as the device uses it: our
// own declarations of the functions its documentation describes, looked up when the DLL is
// loaded at run time from the program's folder or the system's.
#include <winsock2.h>
#include <windows.h>

#include <ifdef.h>

#include <string>

namespace wg::wintun {

using Adapter = void*;
using Session = void*;

struct Api {
  Adapter(WINAPI* createAdapter)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid);
  void(WINAPI* closeAdapter)(Adapter);
  void(WINAPI* getAdapterLuid)(Adapter, NET_LUID*);
  Session(WINAPI* startSession)(Adapter, DWORD capacity);  // a power of two, 128 KiB to 64 MiB
  void(WINAPI* endSession)(Session);
  HANDLE(WINAPI* getReadWaitEvent)(Session);
  // Null with ERROR_NO_MORE_ITEMS when nothing waits, ERROR_HANDLE_EOF when the session ends.
  BYTE*(WINAPI* receivePacket)(Session, DWORD* size);
  void(WINAPI* releaseReceivePacket)(Session, const BYTE* packet);
  // Null with ERROR_BUFFER_OVERFLOW when the ring is full.
  BYTE*(WINAPI* allocateSendPacket)(Session, DWORD size);
  void(WINAPI* sendPacket)(Session, const BYTE* packet);
};

// The loaded DLL's functions; null with *error set when it or one of them is missing.
const Api* load(std::string* error);

}  // namespace wg::wintun

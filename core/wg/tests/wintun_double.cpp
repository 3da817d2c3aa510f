// A stand-in for the adapter driver's DLL, built as wintun.dll beside the test programs: the
// documented functions over in-memory rings, plus a few of its own for the test to play the
// system's side (put a packet in the receive ring, take one the device sent). Its adapter
// answers with the LUID of the machine's loopback interface, so the real LUID conversions
// under Wine work on it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <iphlpapi.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Ring {
  std::mutex mu;
  std::deque<std::vector<BYTE>> waiting;   // the system's packets for the device
  std::vector<std::vector<BYTE>*> lent;    // handed out by ReceivePacket, not yet released
  std::deque<std::vector<BYTE>> sent;      // the device's packets for the system
  std::vector<std::vector<BYTE>*> allocated;
  HANDLE readable = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  size_t sendCapacity = 1024;  // packets the send ring holds before it is full
  bool ended = false;
};

struct State {
  std::mutex mu;
  std::wstring name, type;
  int adapters = 0, closed = 0, sessions = 0, ended = 0;
  Ring* ring = nullptr;
};
State state;

NET_LUID loopbackLuid() {
  NET_LUID luid{};
  ULONG size = 0;
  GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
  std::vector<char> buffer(size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size) != ERROR_SUCCESS) return luid;
  for (auto* a = list; a; a = a->Next)
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) return a->Luid;
  return list->Luid;
}

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR type, const GUID*) {
  std::lock_guard lock(state.mu);
  state.name = name;
  state.type = type;
  ++state.adapters;
  return &state;
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(void*) {
  std::lock_guard lock(state.mu);
  ++state.closed;
}

__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void*, NET_LUID* luid) { *luid = loopbackLuid(); }

__declspec(dllexport) void* WINAPI WintunStartSession(void*, DWORD capacity) {
  if (capacity < 0x20000 || capacity > 0x4000000 || (capacity & (capacity - 1))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lock(state.mu);
  ++state.sessions;
  state.ring = new Ring;
  return state.ring;
}

__declspec(dllexport) void WINAPI WintunEndSession(void* session) {
  auto* ring = static_cast<Ring*>(session);
  std::lock_guard lock(state.mu);
  ++state.ended;
  CloseHandle(ring->readable);
  for (auto* p : ring->lent) delete p;
  for (auto* p : ring->allocated) delete p;
  delete ring;
  state.ring = nullptr;
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void* session) { return static_cast<Ring*>(session)->readable; }

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size) {
  auto* ring = static_cast<Ring*>(session);
  std::lock_guard lock(ring->mu);
  if (ring->waiting.empty()) {
    ResetEvent(ring->readable);
    SetLastError(ring->ended ? ERROR_HANDLE_EOF : ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  auto* p = new std::vector<BYTE>(std::move(ring->waiting.front()));
  ring->waiting.pop_front();
  ring->lent.push_back(p);
  *size = static_cast<DWORD>(p->size());
  return p->data();
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void* session, const BYTE* packet) {
  auto* ring = static_cast<Ring*>(session);
  std::lock_guard lock(ring->mu);
  for (auto it = ring->lent.begin(); it != ring->lent.end(); ++it)
    if ((*it)->data() == packet) {
      delete *it;
      ring->lent.erase(it);
      return;
    }
}

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD size) {
  auto* ring = static_cast<Ring*>(session);
  std::lock_guard lock(ring->mu);
  if (ring->sent.size() + ring->allocated.size() >= ring->sendCapacity || size > 0xFFFF) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  auto* p = new std::vector<BYTE>(size);
  ring->allocated.push_back(p);
  return p->data();
}

__declspec(dllexport) void WINAPI WintunSendPacket(void* session, const BYTE* packet) {
  auto* ring = static_cast<Ring*>(session);
  std::lock_guard lock(ring->mu);
  for (auto it = ring->allocated.begin(); it != ring->allocated.end(); ++it)
    if ((*it)->data() == packet) {
      ring->sent.push_back(std::move(**it));
      delete *it;
      ring->allocated.erase(it);
      return;
    }
}

// The test's side.
__declspec(dllexport) BOOL QuarloDoubleInject(const BYTE* data, DWORD size) {
  std::lock_guard lock(state.mu);
  if (!state.ring) return FALSE;
  std::lock_guard ringLock(state.ring->mu);
  state.ring->waiting.emplace_back(data, data + size);
  SetEvent(state.ring->readable);
  return TRUE;
}

// The size of the oldest packet the device sent, copied to out; 0 when none waits.
__declspec(dllexport) DWORD QuarloDoubleTake(BYTE* out, DWORD capacity) {
  std::lock_guard lock(state.mu);
  if (!state.ring) return 0;
  std::lock_guard ringLock(state.ring->mu);
  if (state.ring->sent.empty()) return 0;
  std::vector<BYTE> p = std::move(state.ring->sent.front());
  state.ring->sent.pop_front();
  std::memcpy(out, p.data(), std::min<size_t>(capacity, p.size()));
  return static_cast<DWORD>(p.size());
}

__declspec(dllexport) void QuarloDoubleSendCapacity(DWORD packets) {
  std::lock_guard lock(state.mu);
  if (state.ring) state.ring->sendCapacity = packets;
}

// adapters made, closed, sessions started, ended; the last adapter's name and type.
__declspec(dllexport) void QuarloDoubleCounts(int* counts, wchar_t* name, wchar_t* type, DWORD chars) {
  std::lock_guard lock(state.mu);
  counts[0] = state.adapters, counts[1] = state.closed, counts[2] = state.sessions, counts[3] = state.ended;
  wcsncpy(name, state.name.c_str(), chars);
  wcsncpy(type, state.type.c_str(), chars);
}

}  // extern "C"

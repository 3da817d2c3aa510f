// The whole device on Windows: the adapter through the stand-in driver DLL, the Winsock bind,
// the configuration pipe. A packet the system puts in the adapter's ring reaches a peer engine
// over loopback, the peer's answer comes back into the send ring, and the pipe answers the
// configuration protocol to the system and the administrators only.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core.h"
#include "engine_kit.h"
#include "io.h"
#include "uapi.h"
#include "winsock_kit.h"

namespace wg {
namespace {

using namespace std::chrono_literals;

using kit::eventually;
using kit::freeUdpPort;
using kit::ipv4;
using kit::MemoryAdapter;
using kit::peerConf;

// The stand-in's side of the adapter.
struct System {
  HMODULE dll = LoadLibraryW(L"wintun.dll");
  template <class F>
  F fn(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  }
  BOOL (*inject)(const BYTE*, DWORD) = fn<BOOL (*)(const BYTE*, DWORD)>("QuarloDoubleInject");
  DWORD (*take)(BYTE*, DWORD) = fn<DWORD (*)(BYTE*, DWORD)>("QuarloDoubleTake");
  void (*counts)(int*, wchar_t*, wchar_t*, DWORD) = fn<void (*)(int*, wchar_t*, wchar_t*, DWORD)>("QuarloDoubleCounts");
};

// The configuration pipe; it has one instance, busy until the server has let the previous
// client go.
HANDLE openPipe() {
  const wchar_t* name = L"\\\\.\\pipe\\quarlo-wg\\quarlo";
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 50 && h == INVALID_HANDLE_VALUE; ++i) {
    h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_PIPE_BUSY) break;
    if (h == INVALID_HANDLE_VALUE) WaitNamedPipeW(name, 100);
  }
  return h;
}

// One request on a connection of its own.
std::string ask(const std::string& request) {
  HANDLE h = openPipe();
  if (h == INVALID_HANDLE_VALUE) return "<no pipe " + std::to_string(GetLastError()) + ">";
  DWORD n = 0;
  WriteFile(h, request.data(), static_cast<DWORD>(request.size()), &n, nullptr);
  std::string answer;
  char buf[4096];
  while (answer.find("\n\n") == std::string::npos && ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
    answer.append(buf, n);
  CloseHandle(h);
  return answer;
}

TEST(DeviceWindows, PacketsFromTheAdaptersRingReachThePeerAndTheAnswerComesBack) {
  ASSERT_TRUE(crypto::init());
  const crypto::Key devicePriv = crypto::generatePrivate(), peerPriv = crypto::generatePrivate();
  const uint16_t devicePort = freeUdpPort(), peerPort = freeUdpPort();

  MemoryAdapter peerAdapter;
  Core peer(peerAdapter, [] { return createPlatformBind(); }, Logger{}, CoreOptions{});
  const crypto::Key devicePub = crypto::publicFromPrivate(devicePriv);
  ASSERT_FALSE(peer.set(peerConf(peerPriv, peerPort, devicePub, "10.1.0.0/16")));
  ASSERT_FALSE(peer.up());

  auto adapter = createAdapter("quarlo", 1420);
  ASSERT_TRUE(adapter.ok()) << adapter.error.text;
  auto device = createDevice(std::move(adapter.value), Logger{});
  ASSERT_TRUE(device.ok()) << device.error.text;
  const crypto::Key peerPub = crypto::publicFromPrivate(peerPriv);
  ASSERT_FALSE(device.value->set(
      peerConf(devicePriv, devicePort, peerPub, "10.2.0.0/16", "127.0.0.1:" + std::to_string(peerPort))));
  ASSERT_FALSE(device.value->up());

  System sys;
  ASSERT_TRUE(sys.inject && sys.take && sys.counts);
  const auto out = ipv4("10.1.0.1", "10.2.0.1", 300, 0x11);
  ASSERT_TRUE(sys.inject(out.data(), static_cast<DWORD>(out.size())));
  ASSERT_TRUE(eventually(10s, [&] { return peerAdapter.count() == 1; })) << "through the handshake to the peer";
  EXPECT_EQ(peerAdapter.received[0], out);

  const auto back = ipv4("10.2.0.1", "10.1.0.1", 900, 0x22);
  peer.onTunPacket(back.data(), back.size());
  std::vector<BYTE> got(2048);
  DWORD size = 0;
  ASSERT_TRUE(eventually(10s, [&] { return (size = sys.take(got.data(), 2048)) != 0; }));
  got.resize(size);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), back) << "into the adapter's send ring";

  // The configuration pipe, and who may open it.
  const std::string answer = ask("get=1\n\n");
  EXPECT_NE(answer.find("listen_port=" + std::to_string(devicePort) + "\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("errno=0\n\n")) << answer;
  const std::string refused = ask("nonsense=1\n\n");
  EXPECT_EQ(refused.rfind("errno=", 0), 0u) << refused;
  EXPECT_NE(refused, "errno=0\n\n") << "an unknown request is refused";
  HANDLE h = openPipe();
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t* text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
  const std::wstring dacl = text ? text : L"";
  EXPECT_NE(dacl.find(L";;;SY)"), std::wstring::npos);
  EXPECT_NE(dacl.find(L";;;BA)"), std::wstring::npos);
  EXPECT_EQ(dacl.find(L";;;IU)"), std::wstring::npos) << "interactive users may not read the key";
  EXPECT_EQ(dacl.find(L";;;WD)"), std::wstring::npos);
  LocalFree(text);
  LocalFree(sd);
  CloseHandle(h);

  device.value->close();
  int counts[4];
  wchar_t name[32], type[32];
  sys.counts(counts, name, type, 32);
  EXPECT_EQ(counts[1], 1) << "closing the device removes the adapter";
  EXPECT_EQ(counts[3], 1);
  EXPECT_EQ(ask("get=1\n\n").rfind("<no pipe", 0), 0u) << "the pipe goes with the device";
  peer.down();
}

}  // namespace
}  // namespace wg

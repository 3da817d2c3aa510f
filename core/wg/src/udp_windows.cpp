// The bind on Windows: one Winsock UDP socket per family (IPv6 only on its own, so both can
// hold the port) and a reader thread each. A reader keeps one overlapped WSARecvMsg posted
// into a buffer of its own and copies what arrives into the batch, so while it waits it can
// hand over the batch it filled, and close() wakes it at once through an event instead of a
// poll. Sends go as WSASendMsg, a run of equal-sized datagrams to one endpoint as one message
// the system cuts (UDP_SEND_MSG_SIZE); reads take runs the system joined
// (UDP_RECV_MAX_COALESCED_SIZE) and cut them at the segment size the control message gives.
// Either option, where the system refuses it (every Wine does, and Windows before 10), is
// left off and the bind moves a datagram per message.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mswsock.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "coalesce.h"
#include "io.h"
#include "thread_name.h"
#include "udp_windows.h"

namespace wg {
namespace {

// Socket options and the control message type of Microsoft's UDP offload documentation, which
// mingw-w64 does not declare (ws2ipdef.h there stops short of them). All three are DWORDs at
// level IPPROTO_UDP.
constexpr int kUdpSendMsgSize = 2;            // setsockopt, or a control message of WSASendMsg
constexpr int kUdpRecvMaxCoalescedSize = 3;   // setsockopt
constexpr int kUdpCoalescedInfo = 3;          // control message of WSARecvMsg: the segment size

constexpr int kBufferBytes = 7 << 20;
// One read takes the largest datagram, or the largest run the system may join.
constexpr size_t kReadMost = 65536;
constexpr DWORD kMostCoalesced = 65000;
constexpr size_t kMostSegments = coalesce::SendLimits{}.maxSegments;

quarlo::Error wsaError(const std::string& what, int code = WSAGetLastError()) {
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code), 0, text,
                 sizeof text, nullptr);
  std::string t(text);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return quarlo::Error(what + ": " + t, code);
}

bool winsockStarted() {
  static const bool ok = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ok;
}

bool endpointOf(const sockaddr_storage& ss, Endpoint& e) {
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    e.family = 4;
    std::memcpy(e.addr, &sa->sin_addr, 4);
    e.port = ntohs(sa->sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    e.family = 6;
    std::memcpy(e.addr, &sa->sin6_addr, 16);
    e.port = ntohs(sa->sin6_port);
    return true;
  }
  return false;
}

}  // namespace

// Walks the headers by hand so a length the system left at 0 cannot loop.
size_t coalescedSegment(const char* control, size_t len) {
  size_t at = 0;
  while (at + sizeof(WSACMSGHDR) <= len) {
    WSACMSGHDR h;
    std::memcpy(&h, control + at, sizeof h);
    if (h.cmsg_len < sizeof h || at + h.cmsg_len > len) return 0;
    if (h.cmsg_level == IPPROTO_UDP && h.cmsg_type == kUdpCoalescedInfo &&
        h.cmsg_len >= WSA_CMSG_LEN(sizeof(DWORD))) {
      DWORD segment = 0;
      std::memcpy(&segment, control + at + WSA_CMSG_LEN(0), sizeof segment);
      return segment;
    }
    at += WSA_CMSGHDR_ALIGN(h.cmsg_len);
  }
  return 0;
}

namespace {

// Errors after which the socket cannot be read again: the bind is going or was never set up.
bool readerEnds(int code) {
  return code == WSAENOTSOCK || code == WSANOTINITIALISED || code == WSAEINVAL || code == WSAESHUTDOWN;
}

// Errors that say the system cannot segment sends at all, as against this run not fitting.
bool segmentationRefused(int code) {
  return code == WSAEINVAL || code == WSAEOPNOTSUPP || code == WSAENOPROTOOPT;
}

class UdpBind : public Bind {
 public:
  explicit UdpBind(const UdpBindOptions& o)
      : offload_(o.offload), ask_(!o.assumeCoalescing), sendMsg_(o.sendMsg), segment_(o.offload) {}
  ~UdpBind() override {
    close();
    // Sockets close only here, when no sender can still hold this bind.
    closeSockets();
    if (stop_) CloseHandle(stop_);
  }

  quarlo::Result<uint16_t> open(uint16_t port, uint32_t, BatchPool& pool, Receive onDatagrams) override {
    if (!winsockStarted()) return quarlo::Error("Winsock не запустился");
    if (!stop_ && !(stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr))) return wsaError("stop event", int(GetLastError()));
    quarlo::Error last;
    // With port 0 the IPv6 socket may find the IPv4 one's port taken; try a few times.
    for (int attempt = 0; attempt < 8; ++attempt) {
      closeSockets();
      uint16_t bound = port;
      if (auto e = openSocket(AF_INET, bound, v4_)) return e;
      quarlo::Error e6 = openSocket(AF_INET6, bound, v6_);
      if (e6 && e6.code == WSAEADDRINUSE && port == 0) {
        last = e6;
        continue;
      }
      if (e6 && e6.code != WSAEAFNOSUPPORT && e6.code != WSAEADDRNOTAVAIL) {
        closeSockets();
        return e6;
      }
      // The function is the provider's, so each socket asks for its own.
      LPFN_WSARECVMSG recvMsg[2] = {};
      for (int k = 0; k < 2; ++k)
        if (SOCKET s = k ? v6_ : v4_; s != INVALID_SOCKET)
          if (auto e = findRecvMsg(s, recvMsg[k])) {
            closeSockets();
            return e;
          }
      stopping_ = false;
      ResetEvent(stop_);
      for (int k = 0; k < 2; ++k)
        if (SOCKET s = k ? v6_ : v4_; s != INVALID_SOCKET)
          readers_.emplace_back([this, s, recvMsg = recvMsg[k], &pool, onDatagrams] {
            nameThisThread(s == v4_ ? "wg-udp4" : "wg-udp6");
            readLoop(s, recvMsg, pool, onDatagrams);
          });
      return bound;
    }
    closeSockets();
    return last;
  }

  // Windows marks no sockets: the firewall knows the tunnel's datagrams by their program.
  quarlo::Error setMark(uint32_t) override { return {}; }

  size_t send(const Endpoint& to, std::span<const PacketRef> datagrams) override {
    sockaddr_storage ss{};
    int sl = 0;
    SOCKET s = INVALID_SOCKET;
    if (to.family == 4 && v4_ != INVALID_SOCKET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(to.port);
      std::memcpy(&sa->sin_addr, to.addr, 4);
      sl = sizeof *sa, s = v4_;
    } else if (to.family == 6 && v6_ != INVALID_SOCKET) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(to.port);
      std::memcpy(&sa->sin6_addr, to.addr, 16);
      sl = sizeof *sa, s = v6_;
    }
    if (s == INVALID_SOCKET) return 0;
    const coalesce::SendLimits limits;
    size_t bytes = 0;
    for (size_t i = 0; i < datagrams.size();) {
      const size_t count = segment_.load(std::memory_order_relaxed) ? coalesce::runLength(datagrams, i, limits) : 1;
      const auto run = datagrams.subspan(i, count);
      i += count;
      DWORD sent = 0;
      // A blocking socket waits while its buffer is full: the back pressure a fast sender needs.
      const int code = sendMessage(s, ss, sl, run, count > 1 ? DWORD(run[0].len) : 0, sent);
      if (code == 0) {
        bytes += sent;
        continue;
      }
      if (count == 1) continue;  // one that cannot go (no route): the rest may
      // The run as one message was refused: its datagrams go singly, and where the system
      // cannot segment at all, every later run too.
      if (segmentationRefused(code)) {
        segment_.store(false, std::memory_order_relaxed);
        sendRefused_.store(code, std::memory_order_relaxed);
      }
      for (const PacketRef& d : run)
        if (sendMessage(s, ss, sl, std::span<const PacketRef>(&d, 1), 0, sent) == 0) bytes += sent;
    }
    return bytes;
  }

  void close() override {
    stopping_ = true;
    if (stop_) SetEvent(stop_);
    for (auto& t : readers_) t.join();
    readers_.clear();
  }

  UdpCoalescing coalescing() const {
    UdpCoalescing c;
    c.send = segment_.load();
    c.receive = offload_ && receiveRefused_.load() == 0;
    c.sendRefused = sendRefused_.load();
    c.receiveRefused = receiveRefused_.load();
    return c;
  }

 private:
  // Sends RUN as one message, cut at SEGMENT bytes when SEGMENT is not 0; 0 or the error.
  int sendMessage(SOCKET s, const sockaddr_storage& to, int tl, std::span<const PacketRef> run, DWORD segment,
                         DWORD& sent) {
    WSABUF bufs[kMostSegments];
    const size_t n = std::min(run.size(), std::size(bufs));
    for (size_t k = 0; k < n; ++k) bufs[k] = {ULONG(run[k].len), reinterpret_cast<CHAR*>(run[k].data)};
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(DWORD))] = {};
    WSAMSG msg{};
    msg.name = reinterpret_cast<LPSOCKADDR>(const_cast<sockaddr_storage*>(&to));
    msg.namelen = tl;
    msg.lpBuffers = bufs;
    msg.dwBufferCount = DWORD(n);
    if (segment) {
      WSACMSGHDR h{};
      h.cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
      h.cmsg_level = IPPROTO_UDP;
      h.cmsg_type = kUdpSendMsgSize;
      std::memcpy(control, &h, sizeof h);
      std::memcpy(control + WSA_CMSG_LEN(0), &segment, sizeof segment);
      msg.Control = {ULONG(sizeof control), control};
    }
    sent = 0;
    if (sendMsg_) return sendMsg_(s, &msg, &sent);
    return WSASendMsg(s, &msg, 0, &sent, nullptr, nullptr) == 0 ? 0 : WSAGetLastError();
  }

  static quarlo::Error findRecvMsg(SOCKET s, LPFN_WSARECVMSG& out) {
    GUID id = WSAID_WSARECVMSG;
    DWORD got = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &out, sizeof out, &got, nullptr, nullptr) != 0 ||
        !out)
      return wsaError("WSARecvMsg");
    return {};
  }

  quarlo::Error openSocket(int family, uint16_t& port, SOCKET& out) {
    SOCKET s = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) return wsaError(family == AF_INET ? "UDP4" : "UDP6");
    if (family == AF_INET6) {
      DWORD only = 1;
      setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
    }
    // An ICMP "port unreachable" must not end the next read with WSAECONNRESET.
    BOOL report = FALSE;
    DWORD ignored = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &ignored, nullptr, nullptr);
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) setsockopt(s, SOL_SOCKET, opt, reinterpret_cast<const char*>(&kBufferBytes), 4);
    if (offload_ && ask_) askForCoalescing(s);
    sockaddr_storage ss{};
    int sl = 0;
    if (family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      sl = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      sl = sizeof *sa;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
      quarlo::Error e = wsaError(family == AF_INET ? "UDP4 bind" : "UDP6 bind");
      closesocket(s);
      return e;
    }
    if (port == 0) {
      sl = sizeof ss;
      getsockname(s, reinterpret_cast<sockaddr*>(&ss), &sl);
      Endpoint e;
      if (endpointOf(ss, e)) port = e.port;
    }
    out = s;
    return {};
  }

  // Segmentation is asked for with a message size of 0 (none by default; each run sets its own
  // in a control message), so a yes only says the system knows the option.
  void askForCoalescing(SOCKET s) {
    const DWORD none = 0, most = kMostCoalesced;
    if (setsockopt(s, IPPROTO_UDP, kUdpSendMsgSize, reinterpret_cast<const char*>(&none), sizeof none) != 0) {
      segment_.store(false);
      sendRefused_.store(WSAGetLastError());
    }
    if (setsockopt(s, IPPROTO_UDP, kUdpRecvMaxCoalescedSize, reinterpret_cast<const char*>(&most), sizeof most) != 0)
      receiveRefused_.store(WSAGetLastError());
  }

  void readLoop(SOCKET s, LPFN_WSARECVMSG recvMsg, BatchPool& pool, const Receive& onDatagrams) {
    WSAEVENT done = WSACreateEvent();
    if (done == WSA_INVALID_EVENT) return;
    Batch* b = nullptr;
    try {
      std::vector<uint8_t> stage(kReadMost);
      const HANDLE waits[2] = {done, stop_};
      while (!stopping_) {
        sockaddr_storage from{};
        alignas(WSACMSGHDR) char control[64] = {};
        WSABUF buf{ULONG(stage.size()), reinterpret_cast<CHAR*>(stage.data())};
        WSAMSG msg{};
        msg.name = reinterpret_cast<LPSOCKADDR>(&from);
        msg.namelen = sizeof from;
        msg.lpBuffers = &buf;
        msg.dwBufferCount = 1;
        msg.Control = {ULONG(sizeof control), control};
        OVERLAPPED ov{};
        ov.hEvent = done;
        WSAResetEvent(done);
        if (recvMsg(s, &msg, nullptr, &ov, nullptr) != 0) {
          const int code = WSAGetLastError();
          if (code != WSA_IO_PENDING) {
            if (readerEnds(code)) break;
            continue;  // a datagram too big, or a reset the system still reports
          }
          // Nothing waits: what the batch holds goes now, then the reader sleeps.
          if (b && b->count) onDatagrams(std::exchange(b, nullptr));
          if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            DWORD n = 0, flags = 0;
            CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);
            WSAGetOverlappedResult(s, &ov, &n, TRUE, &flags);  // the buffers are ours again
            break;
          }
        }
        DWORD n = 0, flags = 0;
        if (!WSAGetOverlappedResult(s, &ov, &n, TRUE, &flags)) {
          if (readerEnds(WSAGetLastError())) break;
          continue;
        }
        Endpoint sender;
        if (((flags | msg.dwFlags) & MSG_TRUNC) || !endpointOf(from, sender)) continue;
        const size_t controlLen = std::min<size_t>(msg.Control.len, sizeof control);
        if (!coalesce::deliver(stage.data(), n, coalescedSegment(control, controlLen), sender, b, pool, onDatagrams))
          break;
        // Reads are copied out of the reader's own buffer, so a batch takes datagrams while it
        // has room for them; a full one goes at once.
        if (b && b->full()) onDatagrams(std::exchange(b, nullptr));
      }
    } catch (...) {
      // The reader ends; the device goes on sending and the next up() binds anew.
    }
    if (b) pool.release(b);
    WSACloseEvent(done);
  }

  void closeSockets() {
    for (SOCKET* s : {&v4_, &v6_}) {
      if (*s != INVALID_SOCKET) closesocket(*s);
      *s = INVALID_SOCKET;
    }
  }

  const bool offload_, ask_;
  const UdpBindOptions::SendMsg sendMsg_;
  std::atomic<bool> segment_;
  std::atomic<int> sendRefused_{0}, receiveRefused_{0};
  SOCKET v4_ = INVALID_SOCKET, v6_ = INVALID_SOCKET;
  HANDLE stop_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> readers_;
};

}  // namespace

std::unique_ptr<Bind> createPlatformBind(bool offload) { return std::make_unique<UdpBind>(UdpBindOptions{offload}); }

std::unique_ptr<Bind> createWindowsBind(const UdpBindOptions& options) { return std::make_unique<UdpBind>(options); }

UdpCoalescing coalescingOf(const Bind& bind) {
  const auto* ours = dynamic_cast<const UdpBind*>(&bind);
  return ours ? ours->coalescing() : UdpCoalescing{};
}

}  // namespace wg

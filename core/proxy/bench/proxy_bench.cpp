// proxy_bench: the proxy core between namespaces against Debian's v2ray (VLESS over TLS), as
// the core_test network has it. Prints TCP throughput each way with iperf3 through the core,
// the core's CPU time per GiB carried (this process, where the core runs) beside v2ray's, the
// same path without the core for comparison, and the memory of the process with 200 parallel
// connections, idle and all transferring. Root; DURATION=10 sets each iperf3 run's seconds.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fallback_peers.h"
#include "netns.h"
#include "proxy/instance.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::Netns;
using platform::testing::sh;
using platform::testing::shOut;
using platform::testing::trimmed;

// User plus system time of all threads of this process. The iperf3 processes it launches are not
// in RUSAGE_SELF, so their work does not count against the core.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, in seconds.
double cpuSecondsOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  std::getline(in, line);
  // The second field is the command name in parentheses and may itself hold spaces or parentheses,
  // so counting starts after the last ')'. For "812 (v2ray) S 1 ..." the rest begins at "S", which
  // is field 3.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 are utime and stime, in clock ticks; with 100 ticks a second, 250 ticks give
  // 2.5 seconds.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

long rssKib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  // Each pass reads the first word of a line and drops the rest of it. The value after VmRSS: is
  // in KiB; 0 comes back when no such line is found.
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

double iperfGbits(const std::string& args) {
  std::string out = shOut("iperf3 -c 10.90.0.2 -p 5201 -J " + args + " 2>/dev/null");
  auto at = out.find("\"sum_received\"");
  if (at == std::string::npos) return 0;
  at = out.find("\"bits_per_second\"", at);
  return at == std::string::npos ? 0 : std::atof(out.c_str() + out.find(':', at) + 1) / 1e9;
}

struct Run {
  double gbits;
  double coreCpuPerGiB;
  double v2rayCpuPerGiB;
};

Run measure(proxy::Instance* core, const std::string& v2rayPid, const std::string& args) {
  uint64_t before = core ? core->counters().bytesUp + core->counters().bytesDown : 0;
  double cpu0 = cpuSeconds(), v0 = cpuSecondsOf(v2rayPid);
  double g = iperfGbits(args);
  double cpu = cpuSeconds() - cpu0, v = cpuSecondsOf(v2rayPid) - v0;
  uint64_t bytes = core ? core->counters().bytesUp + core->counters().bytesDown - before : 0;
  double gib = double(bytes) / double(1ull << 30);
  return {g, gib > 0 ? cpu / gib : 0, gib > 0 ? v / gib : 0};
}

}  // namespace

int main() {
  const int seconds = std::getenv("DURATION") ? std::atoi(std::getenv("DURATION")) : 10;
  Netns server{"qbs"}, host{"qbh"}, client{"qbc"};
  platform::testing::Entered entered{client};
  platform::testing::TempDir tmp{"proxybench"};
  const std::string s = server.name(), h = host.name();
  if (sh("ip link add eth0 type veth peer name eth0 netns " + s + " && ip addr add 10.50.0.2/24 dev eth0 && "
         "ip link set eth0 up") ||
      server.run("sh -c 'ip addr add 10.50.0.1/24 dev eth0 && ip link set eth0 up && ip link add eth1 type veth "
                 "peer name eth0 netns " + h + " && ip addr add 10.90.0.1/24 dev eth1 && ip link set eth1 up && "
                 "sysctl -qw net.ipv4.ip_forward=1'") ||
      host.run("sh -c 'ip addr add 10.90.0.2/24 dev eth0 && ip link set eth0 up && ip route add default via 10.90.0.1'")) {
    std::fprintf(stderr, "network set-up failed\n");
    return 1;
  }
  auto certs = proxy::testing::makeCerts(tmp.path().string(), "fb.test");
  // FALLBACK_SERVER=<quarlo-fallback-server>: REALITY with the Vision flow against our test
  // server instead of TLS against v2ray; with SPLITHTTP=1 the alternative transport instead
  // (SplitHTTP over REALITY, no flow, the connections shared).
  const char* ours = std::getenv("FALLBACK_SERVER");
  const bool split = ours && std::getenv("SPLITHTTP");
  proxy::testing::V2rayServer v2ray{server, tmp.path().string(), "10.50.0.1", {8443}};
  if (ours) {
    const std::string log = (tmp.path() / "fallback-server.log").string();
    sh("ip netns exec " + s + " " + ours + " --listen 10.50.0.1:8443 --key XasIfmJKikt54X-Lg4AO5m87sSkmGLb9HC-LJ_-I4Os"
       " --short-id ab12 --server-name fb.test --cover 127.0.0.1:9 --user " + proxy::testing::kTestUser + " --log " + log +
       " >/dev/null 2>&1 &");
    std::this_thread::sleep_for(500ms);
  } else if (!v2ray.start(certs)) {
    return 1;
  }
  if (!proxy::testing::startPeerServers(host, 7000)) return 1;
  sh("ip netns exec " + h + " iperf3 -s -D -p 5201 >/dev/null 2>&1");
  std::this_thread::sleep_for(300ms);
  const std::string v2rayPid = trimmed(shOut("ip netns pids " + s + " | head -1"));

  // The same path without the core: the client routes to the host through the server.
  sh("ip route add 10.90.0.0/24 via 10.50.0.1");
  double direct = iperfGbits("-t " + std::to_string(seconds));
  sh("ip route del 10.90.0.0/24 via 10.50.0.1");

  proxy::Config c;
  c.app = {proxy::LogSettings{}, proxy::DispatcherSettings{}, proxy::InboundManagerSettings{},
           proxy::OutboundManagerSettings{}};
  proxy::Inbound in;
  in.tun = {"quarlo-tcp", 1400};
  in.sniffing = {true, {"http", "tls", "quic"}, true};
  c.inbounds = {in};
  proxy::Outbound out;
  out.vless = {"10.50.0.1", 8443, {{proxy::testing::kTestUser, "none", ours && !split ? "xtls-rprx-vision" : ""}}};
  out.stream.security = proxy::TlsSecurity{"fb.test", certs.caPem};
  if (ours) {
    proxy::RealitySecurity r;
    r.fingerprint = "chrome";
    r.serverName = "fb.test";
    const uint8_t pub[32] = {0xde, 0x9e, 0xdb, 0x7d, 0x7b, 0x7d, 0xc1, 0xb4, 0xd3, 0x5b, 0x61, 0xc2, 0xec, 0xe4, 0x35, 0x37,
                             0x3f, 0x83, 0x43, 0xc8, 0x5b, 0x78, 0x67, 0x4d, 0xad, 0xfc, 0x7e, 0x14, 0x6f, 0x88, 0x2b, 0x4f};
    std::copy(std::begin(pub), std::end(pub), r.publicKey.begin());
    r.shortId = {0xab, 0x12};
    out.stream.security = r;
    if (split) out.stream.transport = proxy::SplitHttpTransport{"xhttp", "auto", {}};
  }
  c.outbounds = {out};
  auto core = proxy::Instance::create(c);
  if (!core.ok() || core.value->start()) {
    std::fprintf(stderr, "core: %s\n", core.error.text.c_str());
    return 1;
  }
  sh("ip addr add 10.8.0.2/32 dev quarlo-tcp && ip route add 10.90.0.0/24 dev quarlo-tcp");
  std::this_thread::sleep_for(300ms);

  const std::string t = "-t " + std::to_string(seconds);
  Run up = measure(core.value.get(), v2rayPid, t);
  Run down = measure(core.value.get(), v2rayPid, t + " -R");
  Run four = measure(core.value.get(), v2rayPid, t + " -P 4");

  std::printf("TCP through the core (MTU 1400, %s), %d s each, one run on a shared machine:\n",
              split ? "SplitHTTP over REALITY to our test server"
              : ours ? "REALITY + Vision to our test server"
                     : "TLS 1.3 to v2ray",
              seconds);
  std::printf("  %-28s %6.2f Gbit/s\n", "without the core", direct);
  for (auto [name, r] : {std::pair{"upload, 1 stream", up}, std::pair{"download, 1 stream", down},
                         std::pair{"upload, 4 streams", four}})
    std::printf("  %-28s %6.2f Gbit/s   core %.2f CPU-s/GiB   %s %.2f CPU-s/GiB\n", name, r.gbits,
                r.coreCpuPerGiB, ours ? "server" : "v2ray", r.v2rayCpuPerGiB);

  // Memory: 200 connections held open, then 200 downloading 4 MiB each at once.
  long base = rssKib();
  const std::string holder = trimmed(shOut(proxy::testing::peerTool() + " hold 10.90.0.2 7000 200 60 > " +
                                           (tmp.path() / "hold.out").string() + " 2>&1 & echo $!"));
  auto until = std::chrono::steady_clock::now() + 30s;
  while (core.value->counters().tcpActive < 200 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  long held = rssKib();
  sh("kill " + holder);
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{0};
  std::atomic<uint64_t> peakBuffered{0};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), rssKib());
      peakBuffered = std::max<uint64_t>(peakBuffered.load(), core.value->counters().buffered);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::string busy = trimmed(shOut(proxy::testing::peerTool() + " fetchmany 10.90.0.2 7000 200 200 4194304 2>&1"));
  sampling = false;
  sampler.join();
  std::printf("Memory of the process (RSS) with 200 parallel connections:\n");
  std::printf("  before %ld KiB, 200 idle %ld KiB (+%ld), 200 transferring peak %ld KiB (+%ld, %s fetched)\n", base,
              held, held - base, peak.load(), peak.load() - base, busy.c_str());
  std::printf("  core's own buffers at the peak: %llu KiB\n", static_cast<unsigned long long>(peakBuffered / 1024));
  core.value->close();
  return 0;
}

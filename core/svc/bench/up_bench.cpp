// A fresh "up" through the real service body and tunnel module, from the request until the
// first handshake shows in "status": the wait a user sees between pressing the button and
// "Подключено". The client and a peer device live in namespaces of their own, behind a
// gateway; nothing of the machine's own network is touched.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "netns.h"
#include "svc/doubles.h"
#include "svc/module_ops.h"
#include "svc/service.h"
#include "tunnel/tunnel.h"
#include "wg/device.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pt = platform::testing;

std::string key(const char* cmd) {
  std::string s = pt::shOut(cmd);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string hexOf(const std::string& base64) { return key(("echo " + base64 + " | base64 -d | od -An -tx1 | tr -d ' \\n'").c_str()); }

// The peer: our device in the peer namespace, created on a thread that entered it, so its own
// threads run there too.
std::unique_ptr<wg::Device> peerDevice(const pt::Netns& ns, const std::string& settings) {
  std::unique_ptr<wg::Device> dev;
  std::thread([&] {
    int target = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || setns(target, CLONE_NEWNET) != 0) return;
    close(target);
    auto adapter = wg::createAdapter("qbup0", 1420);
    if (!adapter.ok()) return;
    wg::DeviceOptions options;
    options.configSocket = false;
    auto d = wg::createDevice(std::move(adapter.value), wg::Logger{}, options);
    if (!d.ok() || d.value->set(settings) || d.value->up()) return;
    dev = std::move(d.value);
  }).join();
  return dev;
}

// Argument 0: a tunnel to the peer's address alone; 1: the full tunnel (every route, DNS
// servers and the firewall), all of it inside the client namespace and its own resolver file.
void BM_UpUntilFirstHandshake(benchmark::State& state) {
  const bool full = state.range(0) == 1;
  pt::Netns client("qbuc", "nameserver 192.0.2.53\n"), outside("qbuo"), peer("qbup");
  std::string wired = pt::linkThroughGateway(client, outside, peer);
  if (!wired.empty()) return state.SkipWithError(("namespaces: " + wired).c_str());
  // The whole process enters the client namespace, its resolv.conf included, while it still
  // has one thread: the service and every thread it starts run there.
  pt::Entered inside(client);
  if (!inside.ok()) return state.SkipWithError("entering the client namespace");
  std::string clientKey = key("wg genkey"), peerKey = key("wg genkey");
  std::string clientPub = key(("echo " + clientKey + " | wg pubkey").c_str());
  std::string peerPub = key(("echo " + peerKey + " | wg pubkey").c_str());
  auto server = peerDevice(peer, "private_key=" + hexOf(peerKey) + "\nlisten_port=51820\npublic_key=" + hexOf(clientPub) +
                                     "\nallowed_ip=10.8.0.2/32\n");
  if (!server) return state.SkipWithError("peer device");
  peer.run("ip addr add 10.8.0.1/24 dev qbup0");

  fs::path dir = fs::temp_directory_path() / ("quarlo-up-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  setenv("QUARLO_PIPE", (dir / "q.sock").c_str(), 1);
  tunnel::Module module;
  svc::ModuleOps ops(module);
  svc::NoUpdater updater;
  svc::StopSignal stop;
  svc::Service service(ops, updater, svc::StateFile((dir / "state").string()), svc::Timing::system());
  auto serving = std::async(std::launch::async, [&] { return service.serve(stop); });
  ipc::Req status, up, down;
  status.cmd = "status";
  down.cmd = "down";
  up.cmd = "up";
  // Either way nothing outside the namespace changes: its resolver file is its own.
  up.conf = "[Interface]\nPrivateKey = " + clientKey + "\nAddress = 10.8.0.2/32\n" +
            (full ? "DNS = 10.8.0.1\n" : "") + "[Peer]\nPublicKey = " + peerPub +
            "\nEndpoint = 10.70.0.2:51820\nAllowedIPs = " + (full ? "0.0.0.0/0, ::/0" : "10.8.0.1/32") + "\n";
  for (int i = 0; i < 500 && !ipc::Call(status, 1s).ok(); i++) std::this_thread::sleep_for(10ms);

  for (auto _ : state) {
    state.PauseTiming();
    ipc::Call(down, 5s);
    state.ResumeTiming();
    auto r = ipc::Call(up, 5s);
    if (!r.ok() || !r.value.error.empty()) {
      state.SkipWithError(("up: " + (r.ok() ? r.value.error : r.error.text)).c_str());
      break;
    }
    for (;;) {
      auto s = ipc::Call(status, 1s);
      if (s.ok() && s.value.stats.find("last_handshake_time_sec=0\n") == std::string::npos &&
          s.value.stats.find("last_handshake_time_sec=") != std::string::npos)
        break;
    }
  }
  ipc::Call(down, 5s);
  stop.raise();
  serving.get();
  server->close();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_UpUntilFirstHandshake)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

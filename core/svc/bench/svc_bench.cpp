// The service body with its doubles behind the seams, served on a private socket path.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "svc/doubles.h"
#include "svc/service.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the tunnel, updater and stop signal that the service
// and its serving thread refer to are declared before them and outlive them.
class Running {
 public:
  Running() {
    dir_ = fs::temp_directory_path() / ("quarlo-svc-bench-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    setenv("QUARLO_PIPE", (dir_ / "q.sock").c_str(), 1);
    service_ = std::make_unique<svc::Service>(tunnel_, updater_, svc::StateFile((dir_ / "state").string()),
                                              svc::Timing::system());
    done_ = std::async(std::launch::async, [this] { return service_->serve(stop_); });
    ipc::Req status;
    status.cmd = "status";
    // Gives serve() time to open its channel: up to 500 tries with 10 ms pauses, about 5 s plus
    // the calls themselves, ending at the first answer.
    for (int i = 0; i < 500 && !ipc::Call(status, 1s).ok(); i++) std::this_thread::sleep_for(10ms);
  }
  ~Running() {
    // get() blocks until serve() returns, so stop is raised first; the folder goes only once
    // serving has ended.
    stop_.raise();
    done_.get();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
  svc::NoTunnel tunnel_;
  svc::NoUpdater updater_;
  svc::StopSignal stop_;
  std::unique_ptr<svc::Service> service_;
  std::future<quarlo::Error> done_;
};

Running& running() {
  // Built once, on first use; with eight threads the others wait for that construction and then
  // share the service.
  static Running r;
  return r;
}

void BM_CallStatus(benchmark::State& state) {
  running();
  ipc::Req req;
  req.cmd = "status";
  for (auto _ : state) {
    auto r = ipc::Call(req, 5s);
    if (!r.ok()) state.SkipWithError(r.error.text.c_str());
  }
}
BENCHMARK(BM_CallStatus)->UseRealTime();
BENCHMARK(BM_CallStatus)->Threads(8)->UseRealTime();

// "up" runs under the state lock and saves state.json (write, fsync, rename, folder fsync).
void BM_UpAndSave(benchmark::State& state) {
  running();
  ipc::Req req;
  req.cmd = "up";
  req.conf = "[Interface]\nPrivateKey = " + std::string(44, 'k') + "\n" + std::string(2000, '#');
  req.ports = "443,8443,51820";
  for (auto _ : state) {
    auto r = ipc::Call(req, 5s);
    // Two failures count: the call itself, and an error the service put in its answer.
    if (!r.ok() || !r.value.error.empty()) state.SkipWithError("up failed");
  }
}
BENCHMARK(BM_UpAndSave)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Whatever state.json holds, the service starts: load never fails, the restore and the guard
// run on what it gave (bring-ups, the fallback's alternative transport, the back-off), the
// channel's commands are answered, and the next "up" replaces the file with exactly its state.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quarlo/json_nesting.h"
#include "svc/doubles.h"
#include "svc/service.h"

namespace {

using namespace svc;

ipc::Req request(std::string cmd, std::string conf = "", std::string ports = "") {
  ipc::Req r;
  r.cmd = std::move(cmd);
  r.conf = std::move(conf);
  r.ports = std::move(ports);
  return r;
}

State wanted(bool want, std::string conf, std::string ports) {
  State st;
  st.want = want;
  st.conf = std::move(conf);
  st.ports = std::move(ports);
  return st;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// Brings up what it is asked to unless told to fail, so the guard's later ticks meet a running
// tunnel of either kind or nothing, and remembers what it was handed. No handshake ever comes.
class RecordingTunnel final : public TunnelOps {
 public:
  RecordingTunnel(const Clock::time_point& now, bool upFails, bool fbFails)
      : now_(now), upFails_(upFails), fbFails_(fbFails) {}
  quarlo::Error Up(const std::string& conf, const std::vector<std::string>& ports) override {
    calls.push_back({"Up", conf, ports.size(), ""});
    mode_ = upFails_ ? TunnelMode{} : TunnelMode{"kiv", now_};
    return upFails_ ? quarlo::Error("точка входа не найдена") : quarlo::Error();
  }
  quarlo::Error UpFB(const std::string& conf, const std::string& fb) override {
    calls.push_back({"UpFB", conf, 0, fb});
    mode_ = fbFails_ ? TunnelMode{} : TunnelMode{"fb", now_};
    return fbFails_ ? quarlo::Error("запасной канал недоступен") : quarlo::Error();
  }
  void Down() override { mode_ = {}; }
  TunnelMode Mode() override { return mode_; }
  std::string Stats() override { return mode_.mode.empty() ? "" : "last_handshake_time_sec=0\n"; }
  std::string LastError() override { return {}; }
  std::vector<std::string> SplitPorts(const std::string& text) override { return NoTunnel().SplitPorts(text); }

  struct Call {
    std::string op, conf;
    size_t ports = 0;
    std::string fb;
  };
  std::vector<Call> calls;

 private:
  const Clock::time_point& now_;
  const bool upFails_, fbFails_;
  TunnelMode mode_;
};

std::string folder() {
  // Shared memory when there is some: every save is fsynced.
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  static std::string tmpl = base + "/quarlo-fuzz-state-XXXXXX";
  check(mkdtemp(tmpl.data()) != nullptr);
  // The run leaves nothing behind when it ends in order.
  std::atexit([] {
    for (const char* name : {"/state.json", "/state.json.tmp"}) unlink((tmpl + name).c_str());
    rmdir(tmpl.c_str());
  });
  return tmpl;
}

void checkFbCfg(const State& st) {
  const std::string out = fbCfg(st);
  auto j = nlohmann::json::parse(st.fb, nullptr, false);
  // A record nested too deep to be written out again passes unchanged.
  const bool alt = st.fb_alt && quarlo::jsonNestingWithin(st.fb) && !j.is_discarded() && j.is_object() &&
                   j.contains("alt") && !j["alt"].is_null();
  if (!alt) return check(out == st.fb);
  auto back = nlohmann::json::parse(out, nullptr, false);
  check(back.is_object() && back["use_alt"] == true);
  back.erase("use_alt");
  j.erase("use_alt");
  check(back == j);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = folder();
  const std::string text(reinterpret_cast<const char*>(data), size);
  StateFile file(dir);
  {
    std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
    out << text;
  }

  const State st = file.load();
  check(st == decodeState(text));
  check(decodeState(encodeState(st)) == st);
  checkFbCfg(st);

  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'700'000'000));
  // The bring-ups fail for some inputs, so the guard's back-off runs too.
  const bool upFails = size % 3 == 0, fbFails = size % 5 == 0;
  RecordingTunnel tunnel(now, upFails, fbFails);
  NoUpdater updater;
  int ticks = 0;
  Timing timing{[&] { return now; },
                [&](Clock::duration, const StopSignal&) {
                  // Steps short of a sleep, so the handshake and fallback limits pass, then one
                  // sleep of an hour and more ticks after it.
                  now += ticks == 8 ? std::chrono::seconds(3600) : std::chrono::seconds(25);
                  return ++ticks <= 11;
                }};
  Service service(tunnel, updater, file, timing);

  // The restore at start.
  if (st.want && !st.conf.empty()) {
    const bool fallbackFirst = !st.fb.empty() && unixSeconds(now) < st.fb_until;
    check(service.connect(st).ok() == ((fallbackFirst && !fbFails) || !upFails));
    check(!tunnel.calls.empty() && tunnel.calls[0].conf == st.conf);
    check(tunnel.calls[0].op == (fallbackFirst ? "UpFB" : "Up"));
    if (fallbackFirst) check(tunnel.calls[0].fb == fbCfg(st));
  }
  StopSignal stop;
  service.guard(stop);
  for (const auto& call : tunnel.calls) check(call.conf == st.conf);
  if (!st.want || st.conf.empty()) check(tunnel.calls.empty());

  check(service.handle(request("status")).error.empty());
  check(service.handle(request("upstate")).error.empty());
  const ipc::Req up = request("up", "[Interface]\nPrivateKey = x\n", "443,8443");
  // The same tunnel asked for again keeps its fallback period and transport.
  const State before = file.load();
  State after = wanted(true, up.conf, up.ports);
  if (before.conf == up.conf && before.fb.empty()) {
    after.fb_until = before.fb_until;
    after.fb_alt = before.fb_alt;
  }
  if (upFails) {
    // A failing "up" answers the tunnel's message and leaves the file as it was.
    check(service.handle(up).error == "точка входа не найдена");
    check(file.load() == before);
    return 0;
  }
  check(service.handle(up).error.empty());
  check(file.load() == after);
  check(service.handle(request("down")).error.empty());
  after.want = false;
  check(file.load() == after);
  return 0;
}

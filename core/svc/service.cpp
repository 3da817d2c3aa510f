// The service body: the channel's accept loop, the restore at start, and the commands.
#include "svc/service.h"

#include <exception>
#include <list>
#include <map>
#include <memory>
#include <thread>

namespace svc {
namespace {

constexpr std::string_view kHintFb = R"("hint":"fb")";

// Connections being served, so a stop can cut them short and wait for their threads. Each
// account may hold only a few at a time and all accounts together a bounded number, so one
// user's flood costs neither another user's answer nor threads and descriptors without end.
class Connections {
 public:
  void start(std::unique_ptr<ipc::Conn> conn, const ipc::Handler& handler) {
    const platform::PeerAccount who = conn->peerAccount();
    const std::string account = who.system ? std::string() : who.id;
    std::lock_guard lock(mu_);
    reapLocked();
    if (!account.empty()) {
      auto held = perAccount_.find(account);
      if ((held != perAccount_.end() && held->second >= kMaxPerAccount) || counted_ >= kMaxConnections)
        return;  // the connection closes here: the client sees it end without an answer
    }
    auto& slot = live_.emplace_back();
    slot.conn = std::move(conn);
    slot.account = account;
    Slot* s = &slot;
    try {
      slot.thread = std::thread([this, s, &handler] {
        ipc::Serve(*s->conn, handler);  // catches what the handler throws
        std::lock_guard lock(mu_);
        s->conn.reset();
        release(*s);
        s->done = true;
      });
    } catch (...) {
      // No thread for this one (resources exhausted): the client sees the channel close.
      live_.pop_back();
      return;
    }
    if (!account.empty()) {
      ++perAccount_[account];
      ++counted_;
    }
  }

  void stopAll() {
    std::list<Slot> all;
    {
      std::lock_guard lock(mu_);
      for (auto& s : live_)
        if (s.conn) s.conn->shutdown();
      all.splice(all.end(), live_);
    }
    for (auto& s : all) s.thread.join();
  }

 private:
  struct Slot {
    std::unique_ptr<ipc::Conn> conn;
    std::string account;  // empty: not counted (the system, or a platform that cannot tell)
    std::thread thread;
    bool done = false;
  };

  void release(const Slot& s) {
    if (s.account.empty()) return;
    if (--perAccount_[s.account] == 0) perAccount_.erase(s.account);
    --counted_;
  }

  void reapLocked() {
    for (auto it = live_.begin(); it != live_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();  // it has finished its work; this returns at once
      it = live_.erase(it);
    }
  }

  std::mutex mu_;
  std::list<Slot> live_;
  std::map<std::string, int> perAccount_;
  int counted_ = 0;
};

}  // namespace

Timing Timing::system() {
  return Timing{[] { return Clock::now(); }, [](Clock::duration d, const StopSignal& stop) { return !stop.waitFor(d); }};
}

Service::Service(TunnelOps& tunnel, UpdaterOps& updater, StateFile state, Timing timing)
    : tunnel_(tunnel), updater_(updater), state_(std::move(state)), timing_(std::move(timing)) {}

quarlo::Error Service::serve(StopSignal& stop) {
  auto listening = ipc::Listen();
  if (!listening.ok()) return listening.error;
  std::unique_ptr<ipc::Listener> listener = std::move(listening.value);
  // Only now is the machine's tunnel state ours to touch: a second instance that found the
  // channel taken has left the running one's firewall, DNS and routes alone.
  {
    std::lock_guard lock(stateLock_);
    try {
      const State st = load();
      tunnel_.TakeOver(st.want && !st.conf.empty());
    } catch (...) {
    }
  }

  std::thread closer([&] {
    stop.wait();
    stopping_ = true;
    listener->close();
  });

  try {
    updater_.relaunch();
  } catch (...) {
  }
  std::thread restorer([this] { restore(); });
  std::thread guardian([this, &stop] { guard(stop); });

  Connections conns;
  const ipc::Handler handler = [this](ipc::Req req) { return handle(std::move(req)); };
  for (;;) {
    auto conn = listener->accept();
    if (conn.ok()) {
      conns.start(std::move(conn.value), handler);
      continue;
    }
    if (stop.raised()) break;
    stop.waitFor(kAcceptRetry);
  }

  // Nothing may bring a tunnel up after the final take-down, so every thread ends first.
  closer.join();
  guardian.join();
  restorer.join();
  conns.stopAll();
  {
    std::lock_guard lock(stateLock_);
    try {
      tunnel_.Down();
    } catch (...) {
    }
  }
  // The wanted state stays on disk: the next start brings the same tunnel back.
  return {};
}

void Service::restore() {
  try {
    const uint64_t seen = requests_;
    if (!prepare(bringUpOf(load()), seen)) return;  // a request came first: it decides
    std::lock_guard lock(stateLock_);
    State st = load();
    // A failure here is the guard's to retry.
    if (st.want && !st.conf.empty()) (void)connect(st);
  } catch (...) {
  }
}

ipc::Resp Service::handle(ipc::Req req) {
  ipc::Resp resp;
  if (req.cmd == "status") {
    resp.stats = tunnel_.Stats();
    resp.last = tunnel_.LastError();
    return resp;
  }
  if (req.cmd == "update") {
    updater_.startUpdate(req.PID());
    return resp;
  }
  if (req.cmd == "upstate") {
    resp.upd = updater_.updState();
    return resp;
  }
  if (req.cmd == "down") {
    ++requests_;  // a pending "up" gives up its lookup
    std::lock_guard lock(stateLock_);
    return down();
  }
  if (req.cmd == "up") {
    // The names are looked up before the lock, so a name server that never answers holds back
    // only this request, and a newer "up" or "down" replaces it.
    const uint64_t mine = ++requests_;
    const State stored = load();
    State next = stored;
    next.want = true;
    next.conf = req.conf;
    next.fb = req.fb;
    next.fb_until = upFbUntil(req, stored);
    if (!prepare(bringUpOf(next), mine)) {
      resp.error = kErrSuperseded;
      return resp;
    }
    std::lock_guard lock(stateLock_);
    return up(req);
  }
  std::lock_guard lock(stateLock_);
  resp.error = "неизвестная команда";
  return resp;
}

Service::BringUp Service::bringUpOf(const State& st) const {
  BringUp b;
  if (!st.want || st.conf.empty()) return b;
  b.conf = st.conf;
  if (!st.fb.empty() && unixSeconds(timing_.now()) < st.fb_until) b.fb = st.fb;
  return b;
}

bool Service::prepare(const BringUp& what, uint64_t seen) {
  auto newer = [this, seen] { return requests_ != seen || stopping_; };
  if (what.conf.empty()) return true;
  bool looked = false;
  try {
    looked = tunnel_.Prepare(what.conf, what.fb, newer);
  } catch (...) {
    // The bring-up looks the names up itself, within the module's limit.
  }
  // Only a request that waited on a name server is replaced by one that came meanwhile; one
  // with nothing to look up keeps its turn at the lock, as before.
  return !(looked && newer());
}

ipc::Resp Service::down() {
  tunnel_.Down();
  State st = load();
  st.want = false;
  save(st);
  return {};
}

int64_t Service::upFbUntil(const ipc::Req& req, const State& old) const {
  // The same tunnel asked for again keeps its fallback period and transport.
  int64_t until = req.conf == old.conf && req.fb == old.fb ? old.fb_until : 0;
  const Clock::time_point now = timing_.now();
  if (req.fb.find(kHintFb) != std::string::npos && until < unixSeconds(now)) until = unixSeconds(now + kFallbackPeriod);
  return until;
}

ipc::Resp Service::up(const ipc::Req& req) {
  const State old = load();
  State st;
  st.want = true;
  st.conf = req.conf;
  st.ports = req.ports;
  st.fb = req.fb;
  if (req.conf == old.conf && req.fb == old.fb) st.fb_alt = old.fb_alt;
  st.fb_until = upFbUntil(req, old);
  ipc::Resp resp;
  if (quarlo::Error e = connect(st)) {
    // Also an error without a text must not pass as success.
    resp.error = e.text.empty() ? "ошибка туннеля " + std::to_string(e.code) : e.text;
    return resp;
  }
  save(st);
  return resp;
}

quarlo::Error Service::connect(const State& st) {
  if (!st.fb.empty() && unixSeconds(timing_.now()) < st.fb_until) {
    if (tunnel_.UpFB(st.conf, fbCfg(st)).ok()) return {};
  }
  return tunnel_.Up(st.conf, tunnel_.SplitPorts(st.ports));
}

}  // namespace svc

#include "appcore/connection_controller.h"

#include <atomic>

#include "appcore/tunnel_request.h"

namespace quarlo::app {
namespace {

// The one process-wide value; written on the UI thread only, atomic for the readers.
std::atomic<qint64> g_upSince{0};

// A remembered port is worth keeping only while handshakes come through it.
constexpr qint64 kWorkingHandshakeSec = 180;

std::string stored(const std::optional<QString>& v) { return v.value_or(QString()).toStdString(); }

}  // namespace

qint64 ConnectionController::upSince() { return g_upSince.load(); }
void ConnectionController::setUpSince(qint64 value) { g_upSince.store(value); }

ConnectionController::ConnectionController(std::shared_ptr<Bridge> bridge, LocalStore& store,
                                           AppClock& clock, QObject* parent)
    : QObject(parent),
      bridge_(std::move(bridge)),
      store_(store),
      clock_(clock),
      traffic_(store, clock),
      pollTimer_(clock.makeTimer(true)),
      busyTimer_(clock.makeTimer(false)),
      worker_(this) {}

ConnectionController::~ConnectionController() = default;

void ConnectionController::start() {
  // Each tick starts its own query, so a slow answer never holds back the next poll.
  pollTimer_->start(kPollMs, [this] { poll(); });
}

void ConnectionController::stop() {
  pollTimer_->stop();
  busyTimer_->stop();
}

void ConnectionController::connect(Done done) {
  // The stored values as they are now; the worker gets copies.
  const std::string conf =
      rewriteEndpointPort(store_.secureValue(QStringLiteral("conf")).value_or(QString()),
                          store_.textValue(QStringLiteral("port")).value_or(QString()))
          .toStdString();
  const std::string ports = stored(store_.textValue(QStringLiteral("ports")));
  const std::string fb = stored(store_.secureValue(QStringLiteral("fb")));
  const std::string hint = stored(store_.textValue(QStringLiteral("hint")));
  auto bridge = bridge_;
  worker_.run<quarlo::Error>(
      [bridge, conf, ports, fb, hint]() -> quarlo::Error {
        auto result = bridge->on(conf, ports, markFallbackHint(fb, hint));
        if (!result.ok()) return result.error;
        if (result.value == 0) return {};
        auto why = bridge->error();
        if (!why.ok()) return why.error;
        // The code keeps the failure a failure even when the library kept no message.
        return quarlo::Error(why.value, result.value);
      },
      [this, done = std::move(done)](quarlo::Error e) {
        if (e.ok()) setUpSince(clock_.nowSeconds());
        if (done) done(std::move(e));
      });
}

void ConnectionController::disconnect(Done done) {
  auto bridge = bridge_;
  worker_.run<quarlo::Error>([bridge] { return bridge->off(); },
                             [done = std::move(done)](quarlo::Error e) {
                               // Without a library the tunnel, if any, is still up.
                               if (e.ok()) setUpSince(0);
                               if (done) done(std::move(e));
                             });
}

void ConnectionController::fetchStatus(std::function<void(quarlo::Result<RawStatus>)> done) {
  auto bridge = bridge_;
  worker_.run<quarlo::Result<RawStatus>>(
      [bridge]() -> quarlo::Result<RawStatus> {
        auto text = bridge->get();
        if (!text.ok()) return text.error;
        RawStatus raw;
        raw.text = std::move(text.value);
        if (raw.text.empty()) {
          // Why no tunnel runs, if the service said.
          auto why = bridge->error();
          if (!why.ok()) return why.error;
          raw.lastError = std::move(why.value);
        }
        return raw;
      },
      std::move(done));
}

void ConnectionController::getStatus(StatusReply reply) {
  fetchStatus([this, reply = std::move(reply)](quarlo::Result<RawStatus> raw) {
    if (!raw.ok()) {
      if (reply) reply(raw.error);
      return;
    }
    qint64 up = upSince();
    StatusRecord record = readStatus(raw.value.text, raw.value.lastError, clock_.nowSeconds(), up);
    setUpSince(up);
    if (reply) reply(std::move(record));
  });
}

void ConnectionController::poll() {
  const quint64 number = ++pollsStarted_;
  fetchStatus([this, number](quarlo::Result<RawStatus> raw) {
    if (raw.ok() && number >= pollShown_) {  // an answer older than the one shown is dropped
      pollShown_ = number;
      qint64 up = upSince();
      const StatusRecord record = readStatus(raw.value.text, raw.value.lastError, clock_.nowSeconds(), up);
      setUpSince(up);
      applyPoll(record);
    }
    // Whatever this poll brought, it is the one a connect answer waited for (or newer).
    if (busyAwaitsPoll_ != 0 && number >= busyAwaitsPoll_) {
      busyAwaitsPoll_ = 0;
      endBusyWhenDue();
    }
  });
}

void ConnectionController::applyPoll(const StatusRecord& record) {
  if (record.on && record.hs && *record.hs < kWorkingHandshakeSec && record.port &&
      *record.port != store_.textValue(QStringLiteral("port")).value_or(QString())) {
    store_.setText(QStringLiteral("port"), *record.port);
  }
  traffic_.add(record);
  emit trafficChanged();
  if (!(record == status_)) {
    status_ = record;
    emit statusChanged();
  }
  updateLink();
  emit polled(link() == Link::on);
}

void ConnectionController::toggle() {
  if (status_.on) {
    // The button reads "off" as soon as the service has taken the tunnel down.
    disconnect([this](quarlo::Error) { poll(); });
    return;
  }
  const auto conf = store_.secureValue(QStringLiteral("conf"));
  if (!conf || conf->isEmpty()) return;
  setBusy(true);
  connect([this](quarlo::Error) {
    // A failure is not shown here: without a tunnel the poll carries the service's error.
    // The status is asked at once and the busy flag lasts until it is shown (and at least
    // 600 ms), so a tunnel that came up goes from connecting to on without showing off.
    busyAwaitsPoll_ = pollsStarted_ + 1;
    busyTimeUp_ = false;
    poll();
    busyTimer_->start(kBusyAfterConnectMs, [this] {
      busyTimeUp_ = true;
      endBusyWhenDue();
    });
  });
}

void ConnectionController::endBusyWhenDue() {
  if (busyTimeUp_ && busyAwaitsPoll_ == 0) setBusy(false);
}

Link ConnectionController::link() const { return linkOf(status_, busy_, clock_.nowSeconds()); }

void ConnectionController::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  emit busyChanged();
  updateLink();
}

void ConnectionController::updateLink() {
  const Link now = link();
  if (now == shownLink_) return;
  shownLink_ = now;
  emit linkChanged();
}

}  // namespace quarlo::app

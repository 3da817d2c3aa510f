/*
 * Turns successive status records into the bytes moved between them, a bounded history of those
 * amounts, and a total for the current day kept in the store.
 */
#include "appcore/traffic_counter.h"

namespace quarlo::app {

void TrafficCounter::add(const StatusRecord& status) {
  const qint64 rx = status.rx, tx = status.tx;
  // Counters that went down belong to a tunnel the service restarted: that interval is unknown.
  if (status.on && prevRx_ >= 0 && rx >= prevRx_ && tx >= prevTx_) {
    rxRate_ = static_cast<double>(rx - prevRx_);
    txRate_ = static_cast<double>(tx - prevTx_);
    addToDay((rx - prevRx_) + (tx - prevTx_));
  } else {
    rxRate_ = txRate_ = 0;
  }
  // -1 marks "no previous reading", so the first record after a pause only sets the baseline.
  prevRx_ = status.on ? rx : -1;
  prevTx_ = status.on ? tx : -1;
  history_.append(rxRate_ + txRate_);
  while (history_.size() > kHistory) history_.removeFirst();
}

qint64 TrafficCounter::dayBytes() const { return store_.intValue(QStringLiteral("dayBytes")).value_or(0); }

void TrafficCounter::addToDay(qint64 bytes) {
  const QDate d = clock_.today();
  const qint64 today = d.year() * 10000 + d.month() * 100 + d.day();
  const qint64 stored = store_.intValue(QStringLiteral("day")).value_or(0);
  // A different stored date starts the total afresh: with 500 stored yesterday, 20 new bytes give
  // 20.
  const qint64 total = stored == today ? dayBytes() + bytes : bytes;
  store_.setInt(QStringLiteral("day"), today);
  store_.setInt(QStringLiteral("dayBytes"), total);
}

}  // namespace quarlo::app

#pragma once
// Traffic of the polls: the rates of the last interval, a short history for the chart, and
// the bytes of the local calendar day, kept in the store across starts.
#include <QList>

#include "appcore/app_clock.h"
#include "appcore/local_store.h"
#include "appcore/status_record.h"

namespace quarlo::app {

class TrafficCounter {
 public:
  static constexpr int kHistory = 60;

  TrafficCounter(LocalStore& store, AppClock& clock) : store_(store), clock_(clock) {}

  // One poll's record.
  void add(const StatusRecord& status);

  double rxRate() const { return rxRate_; }
  double txRate() const { return txRate_; }
  // rxRate + txRate of the last polls, oldest first.
  const QList<qreal>& history() const { return history_; }
  // The stored bytes of the stored day ("dayBytes").
  qint64 dayBytes() const;

 private:
  void addToDay(qint64 bytes);

  LocalStore& store_;
  AppClock& clock_;
  double rxRate_ = 0, txRate_ = 0;
  qint64 prevRx_ = -1, prevTx_ = -1;  // -1 while no tunnel was up at the previous poll
  QList<qreal> history_;
};

}  // namespace quarlo::app

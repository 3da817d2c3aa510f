/*
 * Runs start steps strictly one after another and hands over one value per step, in step order. A
 * step that fails, throws or exceeds the time limit contributes its fallback value, so the
 * sequence still reaches its end. The answer and the timer of a step share one flag, and the first
 * to set it decides.
 */
#include "appcore/start_sequence.h"

#include <memory>

#include <QPointer>
#include <QTimer>

namespace quarlo::app {

StartSequence::StartSequence(std::vector<StartStep> steps, DebugSink debug, int stepLimitMs,
                             QObject* parent)
    : QObject(parent), steps_(std::move(steps)), debug_(std::move(debug)), limitMs_(stepLimitMs) {}

void StartSequence::run(std::function<void(std::vector<QVariant>)> done) {
  done_ = std::move(done);
  results_.clear();
  runStep(0);
}

void StartSequence::logFailure(const QString& name, const QString& error, const QString& trace) {
  if (debug_) debug_(QStringLiteral("quarlo: старт, ") + name + QStringLiteral(": ") + error + QLatin1Char('\n') + trace);
}

void StartSequence::runStep(size_t index) {
  if (index == steps_.size()) {
    if (done_) done_(results_);
    return;
  }
  const StartStep& step = steps_[index];
  // Whichever comes first, the step's answer or the time limit, moves the sequence on.
  auto settled = std::make_shared<bool>(false);
  // Guards callbacks that a step may keep and call after this object is gone.
  QPointer<StartSequence> self(this);
  auto settle = [self, settled, index](QVariant value) {
    if (*settled || !self) return;
    *settled = true;
    self->results_.push_back(std::move(value));
    // Let the step's own call stack unwind before the next step starts.
    QTimer::singleShot(0, self, [self, index] {
      if (self) self->runStep(index + 1);
    });
  };

  // Armed before the work starts, so a step that never answers is covered as well.
  QTimer::singleShot(limitMs_, this, [this, settled, settle, index] {
    if (*settled) return;
    const StartStep& s = steps_[index];
    logFailure(s.name, QStringLiteral("время вышло (%1 мс)").arg(limitMs_), currentStackTrace());
    settle(s.valueOnFailure);
  });

  // Copied, since the callback can outlive this object and its list of steps.
  const QString name = step.name;
  const QVariant onFailure = step.valueOnFailure;
  auto complete = [self, settled, settle, name, onFailure](quarlo::Result<QVariant> r) {
    if (*settled || !self) return;  // a step that ran out of time finishing late changes nothing
    if (!r.ok()) {
      self->logFailure(name, QString::fromStdString(r.error.text), currentStackTrace());
      settle(onFailure);
      return;
    }
    settle(std::move(r.value));
  };
  try {
    step.work(complete);
  } catch (const std::exception& e) {
    // If the step had already answered before throwing, the flag is set and this call changes
    // nothing.
    complete(quarlo::Error(e.what()));
  } catch (...) {
    complete(quarlo::Error("неизвестная ошибка"));
  }
}

}  // namespace quarlo::app

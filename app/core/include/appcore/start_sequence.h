#pragma once
// Runs named start steps one after another, each under a time limit. A step that fails or runs
// out of time is logged and replaced by its value on failure; a step that ran out of time is
// not cancelled, it goes on in the background while the sequence continues.
#include <functional>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariant>

#include <quarlo/error.h>

#include "appcore/debug_log.h"

namespace quarlo::app {

struct StartStep {
  using Complete = std::function<void(quarlo::Result<QVariant>)>;
  QString name;
  std::function<void(Complete)> work;
  QVariant valueOnFailure;
};

class StartSequence : public QObject {
 public:
  static constexpr int kStepLimitMs = 6000;

  StartSequence(std::vector<StartStep> steps, DebugSink debug, int stepLimitMs = kStepLimitMs,
                QObject* parent = nullptr);

  // `done` receives each step's value (or its value on failure), in step order.
  void run(std::function<void(std::vector<QVariant>)> done);

 private:
  void runStep(size_t index);
  void logFailure(const QString& name, const QString& error, const QString& trace);

  std::vector<StartStep> steps_;
  DebugSink debug_;
  const int limitMs_;
  std::vector<QVariant> results_;
  std::function<void(std::vector<QVariant>)> done_;
};

}  // namespace quarlo::app

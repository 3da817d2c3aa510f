/*
 * Runs the application's start as three named steps handed to a StartSequence: load the settings,
 * set up the window, report whether this is a television. Each step reports through its
 * completion, with an error or a value, and the collected values decide the argument of showShell.
 * The store made by the first step belongs to this object and outlives the sequence's run.
 */
#include "appcore/app_start.h"

#include <QCoreApplication>

#include "appcore/unhandled_error.h"

namespace quarlo::app {

AppStart::AppStart(AppPlugins plugins, AppStartOptions options, QObject* parent)
    : QObject(parent), plugins_(std::move(plugins)), options_(std::move(options)) {}

void AppStart::run(std::function<void(bool television)> showShell) {
  // Without a Qt application nothing is started and showShell is not called.
  if (!QCoreApplication::instance()) {
    if (options_.debug) options_.debug(QStringLiteral("quarlo: старт без приложения Qt невозможен"));
    return;
  }
  installUnhandledErrorHandler(options_.debug);

  std::vector<StartStep> steps;
  steps.push_back({QStringLiteral("настройки"),
                   [this](StartStep::Complete complete) {
                     if (!plugins_.secureStore || !plugins_.preferences) {
                       complete(quarlo::Error("хранилища не переданы приложению"));
                       return;
                     }
                     // store_ is set before loading begins, so store() returns the object even if
                     // the load then fails.
                     store_ = new LocalStore(*plugins_.secureStore, *plugins_.preferences, options_.store, this);
                     store_->load([complete](quarlo::Error e) {
                       if (e) return complete(e);
                       complete(QVariant());
                     });
                   },
                   QVariant()});
  steps.push_back({QStringLiteral("окно"),
                   [this](StartStep::Complete complete) {
                     // The window step is optional; without one the step completes at once.
                     if (!plugins_.setUpWindow) return complete(QVariant());
                     plugins_.setUpWindow([complete](quarlo::Error e) {
                       if (e) return complete(e);
                       complete(QVariant());
                     });
                   },
                   QVariant()});
  // There are no television builds of this client.
  steps.push_back({QStringLiteral("телевизор"),
                   [](StartStep::Complete complete) { complete(QVariant(false)); }, QVariant(false)});

  sequence_ = new StartSequence(std::move(steps), options_.debug, options_.stepLimitMs, this);
  sequence_->run([showShell](std::vector<QVariant> results) {
    // Results are in step order, so index 2 is the television answer; with any other number of
    // results it counts as false.
    if (showShell) showShell(results.size() == 3 && results[2].toBool());
  });
}

}  // namespace quarlo::app

#include "appcore/app_shell.h"

namespace quarlo::app {

AppShell::AppShell(AppServices& services, PageRegistry& pages, HomeFactory makeHome, QObject* parent)
    : QObject(parent), services_(services), pages_(pages), makeHome_(std::move(makeHome)) {
  const auto token = services_.store().secureValue(QStringLiteral("token"));
  if (token && !token->isEmpty()) showHome();
}

AppShell::~AppShell() { delete home_.data(); }

void AppShell::signIn(const QString& token) {
  services_.store().setSecureValue(QStringLiteral("token"),
                                   token.isEmpty() ? std::nullopt : std::optional<QString>(token));
  if (!signedIn_) showHome();
}

void AppShell::showHome() {
  // The previous user's home has ended (its timers stopped at its sign-out); it goes now that a
  // new one takes its place.
  QObject* previous = home_.data();
  QPointer<AppShell> self(this);
  home_ = makeHome_ ? makeHome_([self] { if (self) self->signedOut(); }, this) : nullptr;
  signedIn_ = true;
  emit homeChanged();
  emit signedInChanged();
  if (previous) previous->deleteLater();
}

void AppShell::signedOut() {
  if (!signedIn_) return;
  signedIn_ = false;
  emit signedInChanged();
}

}  // namespace quarlo::app

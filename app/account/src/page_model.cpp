/*
 * Common base of pages that need services and a home screen before they start. The two setters and
 * componentComplete each try startWhenReady, so their order is free, and started() runs once.
 * After that both setters are ignored.
 */
#include "account/page_model.h"

#include "account/settings_rules.h"

namespace quarlo::account {

PageModel::PageModel(QObject* parent) : QObject(parent) {}

PageModel::~PageModel() = default;

void PageModel::setServices(QObject* services) {
  auto* given = qobject_cast<app::AppServices*>(services);
  if (given == services_ || started_) return;
  services_ = given;
  emit servicesChanged();
  startWhenReady();
}

void PageModel::setHome(QObject* home) {
  auto* given = qobject_cast<app::HomeScreen*>(home);
  if (given == home_ || started_) return;
  home_ = given;
  emit homeChanged();
  startWhenReady();
}

void PageModel::componentComplete() {
  complete_ = true;
  startWhenReady();
}

void PageModel::startWhenReady() {
  if (started_ || !ready()) return;
  started_ = true;
  // Made before started(), so a snack shown from there already gets its timeout.
  snackTimer_ = services_->clock().makeTimer(false);
  started();
}

bool PageModel::openPage(const QString& name) { return home_ && home_->navigator()->open(name, {}); }

void PageModel::showSnack(const QString& text) {
  snack_ = text;
  emit snackChanged();
  // Before the start there is no timer, and the text stays until a later call replaces it.
  if (!snackTimer_) return;
  snackTimer_->start(kSnackMs, [this] {
    snack_.clear();
    emit snackChanged();
  });
}

std::optional<QString> PageModel::deviceName() const {
  return home_ ? deviceNameOf(home_->deviceName()) : std::nullopt;
}

}  // namespace quarlo::account

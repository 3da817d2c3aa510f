#include "appcore/page_navigator.h"

namespace quarlo::app {

PageNavigator::PageNavigator(const PageRegistry* registry, QObject* parent) : QObject(parent), registry_(registry) {}

bool PageNavigator::has(const QString& name) const { return registry_ && registry_->has(name); }

bool PageNavigator::open(const QString& name, const QVariantMap& args) {
  if (!has(name)) return false;
  for (std::size_t i = pages_.size(); i-- > 0;) {
    if (pages_[i].name != name) continue;
    closeAbove(i + 1);
    return true;
  }
  Page page{nextId_++, name, registry_->source(name), args};
  pages_.push_back(page);
  emit opened(page.id, page.name, page.source, page.args);
  emit changed();
  return true;
}

bool PageNavigator::back() {
  if (pages_.empty()) return false;
  closeAbove(pages_.size() - 1);
  return true;
}

bool PageNavigator::close(const QString& name) {
  for (std::size_t i = pages_.size(); i-- > 0;) {
    if (pages_[i].name != name) continue;
    closeAbove(i);
    return true;
  }
  return false;
}

bool PageNavigator::closePage(int id) {
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    if (pages_[i].id != id) continue;
    closeAbove(i);
    return true;
  }
  return false;
}

void PageNavigator::closeAll() { closeAbove(0); }

QVariantMap PageNavigator::args(int id) const {
  for (const Page& page : pages_)
    if (page.id == id) return page.args;
  return {};
}

void PageNavigator::closeAbove(std::size_t keep) {
  if (pages_.size() <= keep) return;
  while (pages_.size() > keep) {
    const int id = pages_.back().id;
    pages_.pop_back();
    emit closed(id);
  }
  emit changed();
}

}  // namespace quarlo::app

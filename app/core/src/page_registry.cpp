/*
 * Maps page names to their source addresses: adding a name again replaces its address, and looking
 * up an unknown name gives an empty QUrl.
 */
#include "appcore/page_registry.h"

namespace quarlo::app {

void PageRegistry::add(const QString& name, const QUrl& source) { pages_[name] = source; }

bool PageRegistry::has(const QString& name) const { return pages_.count(name) != 0; }

QUrl PageRegistry::source(const QString& name) const {
  const auto it = pages_.find(name);
  return it == pages_.end() ? QUrl() : it->second;
}

}  // namespace quarlo::app

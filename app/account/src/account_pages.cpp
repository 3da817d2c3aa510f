#include "account_pages.h"

#include <QFile>

namespace quarlo::account {
namespace {

struct PageFile {
  const char* name;
  const char* file;  // inside the module
};

// One line per page; a screen's file joins the module with its own change. A listed file that
// is not built in yet leaves its name unregistered, and the caller shows what it has instead.
constexpr PageFile kPages[] = {
    {"signin", "SignInScreen.qml"},
    {"settings", "SettingsScreen.qml"},
    {"help", "HelpScreen.qml"},
    {"check", "ConnectionCheckScreen.qml"},
    {"updatecard", "UpdateCard.qml"},
};

}  // namespace

void registerAccountPages(app::PageRegistry& registry) {
  for (const PageFile& page : kPages) {
    const QString path = QStringLiteral(":/qt/qml/Quarlo/Account/") + QString::fromLatin1(page.file);
    if (!QFile::exists(path)) continue;
    registry.add(QString::fromLatin1(page.name), QUrl(QStringLiteral("qrc") + path));
  }
}

}  // namespace quarlo::account

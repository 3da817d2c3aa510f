/*
 * Opens links with the desktop's default handler, ignoring the outcome.
 */
#include <QDesktopServices>
#include <QUrl>

#include "appcore/link_opener.h"

namespace quarlo::app {

void DesktopLinkOpener::open(const QString& url) { QDesktopServices::openUrl(QUrl(url)); }

}  // namespace quarlo::app

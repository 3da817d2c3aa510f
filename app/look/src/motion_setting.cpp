#include "motion_setting.h"

#include <QByteArray>
#include <QtGlobal>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#endif

namespace quarlo::look {

namespace {

#ifdef Q_OS_WIN
bool platformAnimationsDisabled() {
  BOOL enabled = TRUE;
  if (!SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &enabled, 0)) return false;
  return !enabled;
}
#else
// Desktops publish the setting through the settings portal; without a session bus or a
// portal the answer is "animations on".
bool platformAnimationsDisabled() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  auto call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
  call << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations");
  const auto reply = bus.call(call, QDBus::Block, 200);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  // The portal wraps the value in one or two variants depending on its version.
  QVariant value = reply.arguments().constFirst();
  for (int i = 0; i < 2 && value.canConvert<QDBusVariant>(); ++i)
    value = value.value<QDBusVariant>().variant();
  return value.typeId() == QMetaType::Bool && !value.toBool();
}
#endif

}  // namespace

bool systemAnimationsDisabled() {
  const QByteArray forced = qgetenv("QUARLO_REDUCE_MOTION");
  if (forced == "1") return true;
  if (forced == "0") return false;
  return platformAnimationsDisabled();
}

}  // namespace quarlo::look

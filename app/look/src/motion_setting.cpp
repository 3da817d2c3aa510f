#include "motion_setting.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QThread>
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
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.gnome.desktop.interface";
constexpr const char* kKey = "enable-animations";
// Off the UI thread a slow portal costs nobody a frame; the limit only bounds the reader.
constexpr int kReadLimitMs = 5000;

// The portal wraps the value in one or two variants depending on its version.
bool disabledIn(QVariant value) {
  for (int i = 0; i < 2 && value.canConvert<QDBusVariant>(); ++i) value = value.value<QDBusVariant>().variant();
  return value.typeId() == QMetaType::Bool && !value.toBool();
}

// Desktops publish the setting through the settings portal; without a session bus or a
// portal the answer is "animations on".
bool platformAnimationsDisabled() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  auto call = QDBusMessage::createMethodCall(QLatin1String(kPortal), QLatin1String(kPortalPath),
                                             QLatin1String(kSettings), QStringLiteral("Read"));
  call << QLatin1String(kNamespace) << QLatin1String(kKey);
  const auto reply = bus.call(call, QDBus::Block, kReadLimitMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return disabledIn(reply.arguments().constFirst());
}
#endif

// Lives on the reader thread: reads at its start and listens for the portal's change notices.
class Reader : public QObject {
  Q_OBJECT

 public:
  explicit Reader(MotionSetting* owner) : owner_(owner) {}

  void start() {
    report(platformAnimationsDisabled());
#ifndef Q_OS_WIN
    QDBusConnection::sessionBus().connect(QLatin1String(kPortal), QLatin1String(kPortalPath),
                                          QLatin1String(kSettings), QStringLiteral("SettingChanged"), this,
                                          SLOT(onSettingChanged(QString, QString, QDBusVariant)));
#endif
  }

 public slots:
#ifndef Q_OS_WIN
  void onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value) {
    if (ns == QLatin1String(kNamespace) && key == QLatin1String(kKey)) report(disabledIn(value.variant()));
  }
#endif

 private:
  void report(bool disabled) {
    QMetaObject::invokeMethod(owner_, "onRead", Qt::QueuedConnection, Q_ARG(bool, disabled));
  }
  MotionSetting* owner_;
};

QByteArray forcedMotion() { return qgetenv("QUARLO_REDUCE_MOTION"); }

}  // namespace

MotionSetting& MotionSetting::instance() {
  // Never destroyed: the reader may still report while the program ends.
  static MotionSetting* setting = new MotionSetting;
  return *setting;
}

MotionSetting::MotionSetting() {
  const QByteArray forced = forcedMotion();
  if (forced == "1" || forced == "0") {
    known_ = true;
    return;
  }
  reader_ = new QThread(this);
  auto* reader = new Reader(this);
  readerObject_ = reader;
  reader->moveToThread(reader_);
  connect(reader_, &QThread::started, reader, &Reader::start);
  // The thread ends with the application object, which waits for a read still under way,
  // before the bus connections it uses go.
  qAddPostRoutine(&MotionSetting::stopReading);
  reader_->start();
}

void MotionSetting::stopReading() {
  MotionSetting& setting = instance();
  if (!setting.reader_) return;
  setting.reader_->quit();
  setting.reader_->wait();
  // Its thread has ended: nothing else touches it now.
  delete setting.readerObject_;
  setting.readerObject_ = nullptr;
}

bool MotionSetting::animationsDisabled() const {
  const QByteArray forced = forcedMotion();
  if (forced == "1") return true;
  if (forced == "0") return false;
  return disabled_;
}

void MotionSetting::onRead(bool disabled) {
  const bool was = disabled_, wasKnown = known_;
  disabled_ = disabled;
  known_ = true;
  if (!wasKnown || was != disabled) emit changed();
}

}  // namespace quarlo::look

#include "motion_setting.moc"

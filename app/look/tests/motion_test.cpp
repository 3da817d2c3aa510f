// The system's animation setting through a stand-in for the desktop's settings portal on a
// private session bus: the portal holds its answer back for as long as the test likes, so a
// read on the UI thread would hold the UI with it. The setting is read once, off the UI thread,
// and again only when the portal says it changed.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDBusVariant>
#include <QMutex>
#include <QQuickWindow>
#include <QTest>
#include <QThread>
#include <QtQml/qqmlextensionplugin.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "motion_setting.h"
#include "support/qt_test_env.h"
#include "text_art_backdrop.h"
#include "text_art_emblem.h"

Q_IMPORT_QML_PLUGIN(Quarlo_LookPlugin)

namespace quarlo::look {
namespace {

using testing::spin;
using testing::waitUntil;

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";

// The settings portal: counts the reads, keeps each one unanswered until told.
class FakePortal : public QDBusVirtualObject {
 public:
  explicit FakePortal(QDBusConnection connection) : bus(connection) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    if (message.interface() != QLatin1String(kSettings) || message.member() != QLatin1String("Read")) return false;
    QMutexLocker lock(&mu_);
    ++reads;
    message.setDelayedReply(true);
    held_.push_back(message);
    return true;
  }
  void answer(bool enableAnimations) {
    QMutexLocker lock(&mu_);
    for (const auto& m : held_)
      bus.send(m.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(enableAnimations))))));
    held_.clear();
  }
  void announce(bool enableAnimations) {
    auto signal = QDBusMessage::createSignal(QLatin1String(kPath), QLatin1String(kSettings),
                                             QStringLiteral("SettingChanged"));
    signal << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations")
           << QVariant::fromValue(QDBusVariant(enableAnimations));
    bus.send(signal);
  }
  std::atomic<int> reads{0};
  QDBusConnection bus;

 private:
  QMutex mu_;
  std::vector<QDBusMessage> held_;
};

// A dbus-daemon of the test's own, and the look's environment on it.
class PrivateBusEnvironment : public testing::QtTestEnvironment {
 public:
  void SetUp() override {
    dir_ = "/tmp/quarlo-motion-" + std::to_string(::getpid());
    ::mkdir(dir_.c_str(), 0700);
    const std::string socket = dir_ + "/bus";
    std::ofstream(dir_ + "/bus.conf")
        << "<busconfig><type>session</type><listen>unix:path=" << socket << "</listen>"
        << "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/>"
        << "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    daemon_ = ::fork();
    if (daemon_ == 0) {
      const std::string config = "--config-file=" + dir_ + "/bus.conf";
      ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nopidfile", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && ::access(socket.c_str(), F_OK) != 0; ++i) QThread::msleep(10);
    sessionBus_ = "unix:path=" + socket;
    QtTestEnvironment::SetUp();
  }
  void TearDown() override {
    if (portal) {
      portal->bus.unregisterObject(QLatin1String(kPath));
      portalThread_.quit();
      portalThread_.wait();
      portal.reset();
    }
    QtTestEnvironment::TearDown();
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  // On a thread and a connection of its own, before the look starts its read.
  static inline std::unique_ptr<FakePortal> portal;

 protected:
  void beforeLook() override {
    portalThread_.start();
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(sessionBus_), QStringLiteral("portal"));
    ASSERT_TRUE(bus.isConnected());
    portal = std::make_unique<FakePortal>(bus);
    portal->moveToThread(&portalThread_);
    ASSERT_TRUE(bus.registerVirtualObject(QLatin1String(kPath), portal.get()));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
  }

 private:
  QThread portalThread_;
  std::string dir_;
  pid_t daemon_ = -1;
};

[[maybe_unused]] ::testing::Environment* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateBusEnvironment);

struct Scene {
  QQuickWindow window;
  TextArtBackdrop* backdrop;
  TextArtEmblem* emblem;
  Scene() {
    window.resize(400, 300);
    backdrop = new TextArtBackdrop(window.contentItem());
    backdrop->setSize(QSizeF(400, 300));
    emblem = new TextArtEmblem(backdrop);
    emblem->setWidth(200);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
};

TEST(MotionSetting, ReadOnceOffTheUiThreadAndAgainOnlyWhenTheSystemSaysItChanged) {
  ASSERT_TRUE(PrivateBusEnvironment::portal);
  FakePortal& portal = *PrivateBusEnvironment::portal;
  // installLook() started the one read; the portal keeps it waiting.
  MotionSetting& setting = MotionSetting::instance();
  ASSERT_TRUE(waitUntil([&] { return portal.reads == 1; }));

  // Everything the items do on the UI thread goes on meanwhile: construction, the emblem's
  // first frame, a new window, hiding and showing. A read there would wait for the portal.
  {
    Scene scene;
    ASSERT_TRUE(waitUntil([&] { return scene.emblem->ticking(); })) << "animated until the answer says otherwise";
    QQuickWindow other;
    other.show();
    scene.backdrop->setParentItem(other.contentItem());
    scene.backdrop->setVisible(false);
    scene.backdrop->setVisible(true);
    spin(100);
    EXPECT_FALSE(setting.known());
    EXPECT_FALSE(scene.backdrop->animationsDisabled());
    EXPECT_EQ(portal.reads, 1) << "no item asked the system itself";
    scene.backdrop->setParentItem(scene.window.contentItem());

    // The answer arrives: animations off.
    portal.answer(false);
    ASSERT_TRUE(waitUntil([&] { return scene.backdrop->animationsDisabled() && scene.emblem->still(); }));
    EXPECT_FALSE(scene.backdrop->ticking());
    EXPECT_DOUBLE_EQ(scene.emblem->clock(), 99.0);
    Scene later;
    EXPECT_TRUE(later.backdrop->animationsDisabled()) << "a new item starts from the value known";
    ASSERT_TRUE(waitUntil([&] { return later.emblem->still(); }));

    // The user turns animations back on: the portal says so, nobody asks again.
    portal.announce(true);
    ASSERT_TRUE(waitUntil([&] { return !scene.backdrop->animationsDisabled() && scene.emblem->ticking(); }));
    EXPECT_TRUE(scene.backdrop->ticking());
    EXPECT_TRUE(later.emblem->ticking());
    EXPECT_EQ(portal.reads, 1);
  }
}

}  // namespace
}  // namespace quarlo::look

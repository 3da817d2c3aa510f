// The real secure store on the secret service of a private D-Bus session (see
// with_keyring.sh), and LocalStore on top of it.
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

#include "appcore/file_preferences_store.h"
#include "appcore/keychain_secure_store.h"
#include "appcore/local_store.h"
#include "qt_wait.h"

namespace quarlo::app {
namespace {

// A service name of its own per run, so nothing collides with earlier runs.
QString serviceName() { return "quarlo-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces); }

// Makes the callback read synchronous by running the event loop for up to 30 s. The outer optional
// marks whether an answer has come, the inner one whether the key exists. On a time-out the
// expectation fails without stopping the test, and the caller gets a "no answer" error.
quarlo::Result<std::optional<QString>> readKey(KeychainSecureStore& store, const QString& key) {
  std::optional<quarlo::Result<std::optional<QString>>> out;
  store.read(key, [&](quarlo::Result<std::optional<QString>> r) { out = r; });
  EXPECT_TRUE(test::waitFor([&] { return out.has_value(); }, 30000));
  return out.value_or(quarlo::Error("no answer"));
}

// The same wait for operations that answer only with an error. The op has to pass on the callback
// it is given, or the wait runs its full 30 s.
quarlo::Error run(const std::function<void(Done)>& op) {
  std::optional<quarlo::Error> out;
  op([&](quarlo::Error e) { out = e; });
  EXPECT_TRUE(test::waitFor([&] { return out.has_value(); }, 30000));
  return out.value_or(quarlo::Error("no answer"));
}

TEST(KeychainSecureStoreTest, WritesReadsAndRemoves) {
  KeychainSecureStore store(serviceName());
  // The service name is new, so the key cannot exist yet. A missing key must be a successful read
  // with an empty value, not an error.
  const auto missing = readKey(store, "quarlo.token");
  ASSERT_TRUE(missing.ok()) << missing.error.text;
  EXPECT_FALSE(missing.value);

  ASSERT_TRUE(run([&](Done d) { store.write("quarlo.token", "сессия-1", d); }).ok());
  const auto read = readKey(store, "quarlo.token");
  ASSERT_TRUE(read.ok()) << read.error.text;
  EXPECT_EQ(read.value.value_or(""), "сессия-1");

  ASSERT_TRUE(run([&](Done d) { store.remove("quarlo.token", d); }).ok());
  EXPECT_FALSE(readKey(store, "quarlo.token").value);
  // Removing what is not there is not a failure.
  EXPECT_TRUE(run([&](Done d) { store.remove("quarlo.token", d); }).ok());
}

TEST(KeychainSecureStoreTest, LocalStoreMovesPlainTokenIntoTheKeychain) {
  QTemporaryDir dir;
  KeychainSecureStore keychain(serviceName());
  {
    // This store lives in its own scope so that it is closed before the second one opens the same
    // file. The load below then finds the token on disk, as after a restart.
    FilePreferencesStore prefs(dir.path() + "/preferences.json");
    ASSERT_TRUE(prefs.open().ok());
    ASSERT_TRUE(run([&](Done d) { prefs.setValue("token", QString("old-plain-token"), d); }).ok());
  }
  FilePreferencesStore prefs(dir.path() + "/preferences.json");
  LocalStore store(keychain, prefs);  // the product's 3 s limits
  ASSERT_TRUE(run([&](Done d) { store.load(d); }).ok());
  EXPECT_TRUE(store.secureUsable());
  EXPECT_EQ(store.secureValue("token").value_or(""), "old-plain-token");
  EXPECT_FALSE(store.textValue("token"));
  EXPECT_EQ(readKey(keychain, "quarlo.token").value.value_or(""), "old-plain-token");
  // The load's trial write leaves this entry in the keychain. The last line removes it by hand and
  // ignores the result.
  EXPECT_EQ(readKey(keychain, "quarlo.probe").value.value_or(""), "1");

  ASSERT_TRUE(run([&](Done d) { store.clearAccount(d); }).ok());
  EXPECT_FALSE(readKey(keychain, "quarlo.token").value);
  run([&](Done d) { keychain.remove("quarlo.probe", d); });
}

}  // namespace
}  // namespace quarlo::app

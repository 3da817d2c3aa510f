#pragma once
// A LocalStore loaded for a test: preferences in a temporary file, secrets in a working fake
// secure store.
#include <memory>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "appcore/file_preferences_store.h"
#include "appcore/local_store.h"
#include "fake_secure_store.h"
#include "qt_wait.h"

namespace quarlo::app::test {

class LoadedStore {
 public:
  LoadedStore()
      : prefs_(dir_.path() + "/preferences.json"), store_(secure_, prefs_) {
    bool loaded = false;
    store_.load([&](quarlo::Error e) {
      EXPECT_TRUE(e.ok()) << e.text;
      loaded = true;
    });
    EXPECT_TRUE(waitFor([&] { return loaded; }));
  }
  LocalStore& operator*() { return store_; }
  LocalStore* operator->() { return &store_; }
  FakeSecureStore& secure() { return secure_; }

  // Lets every queued write settle (secure writes answer from the event loop).
  void settle() {
    bool done = false;
    store_.setText(QStringLiteral("settle"), QStringLiteral("1"), [&](quarlo::Error) { done = true; });
    EXPECT_TRUE(waitFor([&] { return done; }));
    spin(20);
  }

 private:
  QTemporaryDir dir_;
  FakeSecureStore secure_;
  FilePreferencesStore prefs_;
  LocalStore store_;
};

}  // namespace quarlo::app::test

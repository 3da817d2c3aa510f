#pragma once
// The secure store on the system keychain (QtKeychain: the credential store on Windows, the
// secret service here). Jobs delete themselves when they finish: a job destroyed while it
// runs crashes the library, so a caller that stops waiting simply ignores its answer.
#include <QObject>

#include "appcore/secure_store.h"

namespace quarlo::app {

class KeychainSecureStore : public QObject, public SecureStore {
 public:
  explicit KeychainSecureStore(QString service = QStringLiteral("quarlo"), QObject* parent = nullptr);

  void read(const QString& key, ReadDone done) override;
  void write(const QString& key, const QString& value, Done done) override;
  void remove(const QString& key, Done done) override;

 private:
  const QString service_;
};

}  // namespace quarlo::app

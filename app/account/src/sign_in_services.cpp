#include "account/sign_in_services.h"

#include <QQmlEngine>

namespace quarlo::account {
namespace {

const QString kHolderName = QStringLiteral("quarloSignInServices");

// Kept as a child of the engine, so each engine (the app's, every test's) has its own.
class ServicesHolder : public QObject {
 public:
  ServicesHolder(QObject* parent, SignInServices s) : QObject(parent), services(std::move(s)) {
    setObjectName(kHolderName);
  }
  SignInServices services;
};

}  // namespace

void provideSignInServices(QQmlEngine& engine, SignInServices services) {
  const auto holders = engine.findChildren<QObject*>(kHolderName, Qt::FindDirectChildrenOnly);
  for (QObject* old : holders) delete old;
  new ServicesHolder(&engine, std::move(services));
}

SignInServices signInServices(const QQmlEngine* engine) {
  if (engine) {
    const auto holders = engine->findChildren<QObject*>(kHolderName, Qt::FindDirectChildrenOnly);
    if (!holders.isEmpty()) return static_cast<ServicesHolder*>(holders.first())->services;
  }
  return SignInServices{};
}

}  // namespace quarlo::account

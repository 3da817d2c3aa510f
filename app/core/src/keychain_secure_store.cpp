/*
 * Keeps secrets in the system keychain through QtKeychain, one self-deleting job per call. Each
 * method creates its job and startJob configures and launches it; the answer arrives later through
 * the callback, with keychain errors turned into quarlo::Error.
 */
#include "appcore/keychain_secure_store.h"

#include <qt6keychain/keychain.h>

namespace quarlo::app {
namespace {

quarlo::Error jobError(const QKeychain::Job* job) {
  return quarlo::Error(job->errorString().toStdString(), static_cast<int>(job->error()));
}

template <class JobT, class OnFinished>
void startJob(JobT* job, const QString& key, OnFinished onFinished) {
  job->setAutoDelete(true);
  // Secrets must never fall back to a plain file.
  job->setInsecureFallback(false);
  job->setKey(key);
  // The job is its own receiver and the callbacks hold only done, so an answer can still arrive
  // after the store is destroyed.
  QObject::connect(job, &QKeychain::Job::finished, job,
                   [job, onFinished](QKeychain::Job*) { onFinished(job); });
  job->start();
}

}  // namespace

KeychainSecureStore::KeychainSecureStore(QString service, QObject* parent)
    : QObject(parent), service_(std::move(service)) {}

void KeychainSecureStore::read(const QString& key, ReadDone done) {
  auto* job = new QKeychain::ReadPasswordJob(service_);
  startJob(job, key, [done](QKeychain::ReadPasswordJob* j) {
    // A missing entry is a successful read with no value, which callers can tell from a keychain
    // failure.
    if (j->error() == QKeychain::EntryNotFound) return done(std::optional<QString>());
    if (j->error() != QKeychain::NoError) return done(jobError(j));
    done(std::optional<QString>(j->textData()));
  });
}

void KeychainSecureStore::write(const QString& key, const QString& value, Done done) {
  auto* job = new QKeychain::WritePasswordJob(service_);
  job->setTextData(value);
  startJob(job, key, [done](QKeychain::WritePasswordJob* j) {
    done(j->error() == QKeychain::NoError ? quarlo::Error() : jobError(j));
  });
}

void KeychainSecureStore::remove(const QString& key, Done done) {
  auto* job = new QKeychain::DeletePasswordJob(service_);
  startJob(job, key, [done](QKeychain::DeletePasswordJob* j) {
    // Removing what is not there counts as success, so removal can be repeated.
    const bool ok = j->error() == QKeychain::NoError || j->error() == QKeychain::EntryNotFound;
    done(ok ? quarlo::Error() : jobError(j));
  });
}

}  // namespace quarlo::app

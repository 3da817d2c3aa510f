#pragma once
// The plain-text description of the app, the device and the tunnel that travels as "diag" with
// every support request (the connection check's report, the settings page's and the help
// page's requests). One status read, then the stored account values; lines joined with "\n",
// no line feed at the end.
#include <functional>

#include <QObject>
#include <QString>
#include <QStringList>

#include "appcore/connection_controller.h"
#include "appcore/local_store.h"
#include "appcore/status_record.h"

namespace quarlo::app {

// Everything the report is made of, already read.
struct ReportFacts {
  QString version;
  qint64 build = 0;
  QString deviceName;  // empty: no device bound to this installation
  StatusRecord status;  // an empty record when the status query failed
  QString ports;        // the stored spare ports, comma-separated
  QString fb;           // the stored fallback record
  QString hint;         // the connection hint the backend gave last
  QStringList extra;    // appended in their order (the check's row lines)
};

// The report's text from its facts.
QString reportText(const ReportFacts& facts);

// The facts beside the status: the release pair and the stored values (status: not connected).
ReportFacts storedFacts(const LocalStore& store, const QString& deviceName, const QStringList& extra);

class DiagnosticReport {
 public:
  using Done = std::function<void(QString)>;

  DiagnosticReport(ConnectionController& connection, const LocalStore& store)
      : connection_(connection), store_(store) {}

  // Reads the tunnel status once and hands the text to `done` on the UI thread; nothing is
  // delivered once `context` is gone. The release pair comes from appcore/app_version.h.
  void build(const QString& deviceName, const QStringList& extra, QObject* context, Done done) const;

 private:
  ConnectionController& connection_;
  const LocalStore& store_;
};

}  // namespace quarlo::app

#include "appcore/diagnostic_report.h"

#include <QPointer>

#include "appcore/app_version.h"

namespace quarlo::app {
namespace {

constexpr qint64 kBytesPerMb = 1024 * 1024;

// Entries of a comma-separated list; blank ones (a trailing comma) are not ports.
int entriesOf(const QString& list) {
  int n = 0;
  for (const QString& part : list.split(QLatin1Char(',')))
    if (!part.trimmed().isEmpty()) ++n;
  return n;
}

QString handshakeText(const std::optional<qint64>& hs) {
  if (!hs) return QStringLiteral("не было");
  if (*hs < 120) return QString::number(*hs) + QStringLiteral(" с назад");
  return QString::number(*hs / 60) + QStringLiteral(" мин назад");
}

}  // namespace

QString reportText(const ReportFacts& f) {
  const StatusRecord& s = f.status;
  QStringList lines;
  lines << QStringLiteral("приложение ") + f.version + QStringLiteral(" (") + QString::number(f.build) +
               QStringLiteral("), windows, ") +
               (f.deviceName.isEmpty() ? QStringLiteral("устройство не привязано") : f.deviceName);
  if (s.on) {
    const QString channel = s.mode.startsWith(QLatin1String("fb"))
                                ? QStringLiteral("запасной (") + s.mode + QStringLiteral(")")
                                : QStringLiteral("основной");
    lines << QStringLiteral("подключено, канал ") + channel + QStringLiteral(", порт ") +
                 s.port.value_or(QStringLiteral("?"));
    // Always with a decimal point: QString::number does not follow the user's locale.
    const double mb = double(s.rx + s.tx) / double(kBytesPerMb);
    lines << QStringLiteral("связь: ") + handshakeText(s.hs) + QStringLiteral(", трафик ") +
                 QString::number(mb, 'f', 1) + QStringLiteral(" МБ");
  } else {
    lines << QStringLiteral("не подключено");
  }
  if (!s.err.isEmpty()) lines << QStringLiteral("ошибка: ") + s.err;
  QString spare = QStringLiteral("запасных портов: ") + QString::number(entriesOf(f.ports)) +
                  QStringLiteral(", запасной канал ") +
                  (f.fb.isEmpty() ? QStringLiteral("не выдан") : QStringLiteral("есть"));
  if (!f.hint.isEmpty()) spare += QStringLiteral(", подсказка ") + f.hint;
  lines << spare;
  lines << f.extra;
  return lines.join(QLatin1Char('\n'));
}

ReportFacts storedFacts(const LocalStore& store, const QString& deviceName, const QStringList& extra) {
  ReportFacts f;
  f.version = appVersion();
  f.build = appBuild();
  f.deviceName = deviceName;
  f.ports = store.textValue(QStringLiteral("ports")).value_or(QString());
  f.fb = store.secureValue(QStringLiteral("fb")).value_or(QString());
  f.hint = store.textValue(QStringLiteral("hint")).value_or(QString());
  f.extra = extra;
  return f;
}

void DiagnosticReport::build(const QString& deviceName, const QStringList& extra, QObject* context,
                             Done done) const {
  QPointer<QObject> alive(context);
  ReportFacts base = storedFacts(store_, deviceName, extra);
  connection_.getStatus([alive, base = std::move(base), done = std::move(done)](quarlo::Result<StatusRecord> r) mutable {
    if (!alive || !done) return;
    if (r.ok()) base.status = std::move(r.value);
    done(reportText(base));
  });
}

}  // namespace quarlo::app

#include "appcore/device_model.h"

#include <QSysInfo>

namespace quarlo::app {

QString deviceModel(const QString& osVersionText) {
  constexpr qsizetype kMax = 40;
  const QString model = QStringLiteral("Windows · ") + osVersionText;
  return model.size() > kMax ? model.left(kMax) : model;
}

QString osVersionText() {
  // The product name carries the version ("Windows 11 Version 23H2"), the kernel version the
  // build ("10.0.22631").
  return QSysInfo::prettyProductName() + QLatin1Char(' ') + QSysInfo::kernelVersion();
}

}  // namespace quarlo::app

#pragma once
// A link opener that keeps what it was asked to open.
#include <QStringList>

#include "appcore/link_opener.h"

namespace quarlo::app::test {

class RecordingLinkOpener final : public LinkOpener {
 public:
  void open(const QString& url) override { opened << url; }
  QStringList opened;
};

}  // namespace quarlo::app::test

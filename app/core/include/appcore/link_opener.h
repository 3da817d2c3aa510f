#pragma once
// Opens an address in the system's default handler (a plug-in of the runner in the product;
// tests hand in one that records).
#include <QString>

namespace quarlo::app {

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  virtual void open(const QString& url) = 0;
};

// The desktop's default browser.
class DesktopLinkOpener final : public LinkOpener {
 public:
  void open(const QString& url) override;
};

}  // namespace quarlo::app

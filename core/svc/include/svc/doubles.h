#pragma once
// Stand-ins used by the service program until the tunnel module and the updater land: they
// accept every request, bring nothing up and report no tunnel and no update.
#include "svc/ops.h"

namespace svc {

class NoTunnel final : public TunnelOps {
 public:
  quarlo::Error Up(const std::string& conf, const std::vector<std::string>& ports) override;
  quarlo::Error UpFB(const std::string& conf, const std::string& fb) override;
  void Down() override {}
  TunnelMode Mode() override { return {}; }
  std::string Stats() override { return {}; }
  std::string LastError() override { return {}; }
  std::vector<std::string> SplitPorts(const std::string& text) override;
};

class NoUpdater final : public UpdaterOps {
 public:
  void startUpdate(uint32_t) override {}
  std::string updState() override { return {}; }
  void relaunch() override {}
};

}  // namespace svc

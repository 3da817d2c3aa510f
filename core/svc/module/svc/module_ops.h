#pragma once
// The tunnel module behind the service body's seam: the composition root's adapter. The module
// keeps its own types and knows nothing of the service; this is the one place the two meet.
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "svc/ops.h"
#include "tunnel/tunnel.h"

namespace svc {

// The guard compares the module's start times with its own clock's readings.
static_assert(std::is_same_v<tunnel::WallClock, Clock>);

class ModuleOps final : public TunnelOps {
 public:
  // Runs a module someone else owns (a test's, which it also reads directly).
  explicit ModuleOps(tunnel::Module& module) : module_(module) {}
  // Runs a module it owns (the service program's).
  explicit ModuleOps(std::unique_ptr<tunnel::Module> module) : owned_(std::move(module)), module_(*owned_) {}

  quarlo::Error Up(const std::string& conf, const std::vector<std::string>& ports) override {
    return module_.Up(conf, ports);
  }
  quarlo::Error UpFB(const std::string& conf, const std::string& fb) override { return module_.UpFB(conf, fb); }
  void Down() override { module_.Down(); }
  TunnelMode Mode() override {
    tunnel::Running r = module_.Mode();
    return {std::move(r.mode), r.since};
  }
  std::string Stats() override { return module_.Stats(); }
  std::string LastError() override { return module_.LastError(); }
  std::vector<std::string> SplitPorts(const std::string& text) override { return module_.SplitPorts(text); }
  void TakeOver(bool wanted) override { module_.TakeOver(wanted); }
  bool Prepare(const std::string& conf, const std::string& fb, const std::function<bool()>& cancelled) override {
    return module_.Prepare(conf, fb, cancelled);
  }

 private:
  std::unique_ptr<tunnel::Module> owned_;
  tunnel::Module& module_;
};

// The service program's tunnel: the module with its defaults, behind the seam.
inline std::unique_ptr<TunnelOps> moduleOps(std::unique_ptr<tunnel::Module> module = std::make_unique<tunnel::Module>()) {
  return std::make_unique<ModuleOps>(std::move(module));
}

}  // namespace svc

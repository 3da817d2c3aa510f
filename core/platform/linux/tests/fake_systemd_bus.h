#pragma once
// A private D-Bus daemon with the fake systemd on it, for tests of the systemd backend's real
// bus calls. Everything lives in one folder of the test; the destructor stops both processes
// (and with them any unit the fake started).
#include <sys/types.h>

#include <string>

namespace platform::systemd::testing {

// A dbus-daemon of the test's own, with no activatable services.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& folder);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t daemon_ = -1;
};

class FakeSystemdBus {
 public:
  explicit FakeSystemdBus(const std::string& folder);
  ~FakeSystemdBus();
  FakeSystemdBus(const FakeSystemdBus&) = delete;
  FakeSystemdBus& operator=(const FakeSystemdBus&) = delete;

  bool ready() const { return ready_; }
  const std::string& address() const { return bus_.address(); }
  std::string unitDir() const { return folder_ + "/units"; }
  std::string polkitDir() const { return folder_ + "/rules.d"; }
  // The method calls the fake received so far, one a line; reading clears the record.
  std::string takeCalls();

 private:
  std::string folder_;
  PrivateBus bus_;
  pid_t fake_ = -1;
  bool ready_ = false;
};

}  // namespace platform::systemd::testing

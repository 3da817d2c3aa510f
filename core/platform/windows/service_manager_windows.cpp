// The service control manager. Handles are opened with the rights the caller asked for and no
// more: an ordinary user's bridge library holds only query and start on the service.
#include <windows.h>

#include "platform/service_manager.h"
#include "service_registration.h"
#include "win_text.h"

namespace platform {
namespace {

using quarlo::Error;
using quarlo::Result;

// Sole owner of a service-control handle. Copying is deleted because two copies would each close
// the same handle; a null handle may be held and is not closed.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// Owns the handle it is given and can do only what that handle was opened for: after a queryStart
// open, stop(), reconfigure() and remove() come back as access-denied errors.
class WinService final : public Service {
 public:
  WinService(SC_HANDLE h, std::string name) : h_(h), name_(std::move(name)) {}

  Result<ServiceState> query() override {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(h_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed)) {
      return fail("состояние");
    }
    switch (st.dwCurrentState) {
      case SERVICE_STOPPED: return ServiceState::Stopped;
      case SERVICE_START_PENDING: return ServiceState::StartPending;
      case SERVICE_STOP_PENDING: return ServiceState::StopPending;
      case SERVICE_RUNNING: return ServiceState::Running;
      default: return ServiceState::Unknown;  // paused and the pause transitions: we never pause
    }
  }

  // Success means the manager accepted the start, not that the service is running: query() may
  // still answer StartPending afterwards.
  Error start() override { return StartServiceW(h_.get(), 0, nullptr) ? Error() : fail("запуск"); }

  Error stop() override {
    SERVICE_STATUS st{};
    // This only delivers the request; query() shows when the service has reached Stopped. The call
    // insists on a status buffer, whose content is not used here.
    return ControlService(h_.get(), SERVICE_CONTROL_STOP, &st) ? Error() : fail("остановка");
  }

  Error reconfigure(const ServiceSpec& spec) override { return win::reRegister(win::managerCalls(), h_.get(), spec); }

  // Marks the service for deletion. The entry stays until the service has stopped and every open
  // handle to it is closed, this object's h_ included.
  Error remove() override { return DeleteService(h_.get()) ? Error() : fail("удаление"); }

 private:
  Error fail(const std::string& what) const { return win::lastError("служба " + name_ + ": " + what); }

  ScHandle h_;
  std::string name_;
};

class WinManager final : public ServiceManager {
 public:
  explicit WinManager(SC_HANDLE h) : h_(h) {}

  Result<std::unique_ptr<Service>> open(const std::string& name, ServiceAccess access) override {
    const DWORD rights = access == ServiceAccess::queryStart ? SERVICE_QUERY_STATUS | SERVICE_START : SERVICE_ALL_ACCESS;
    SC_HANDLE h = OpenServiceW(h_.get(), win::widen(name).c_str(), rights);
    if (!h) {
      // Ties the shared constant to the code the system sets for an unknown service name, so the
      // build breaks if the two ever part.
      static_assert(kServiceDoesNotExist == ERROR_SERVICE_DOES_NOT_EXIST);
      return win::lastError("служба " + name);
    }
    return std::unique_ptr<Service>(new WinService(h, name));
  }

  Result<std::unique_ptr<Service>> create(const ServiceSpec& spec) override {
    const std::wstring path = win::binaryPathArgument(spec.binaryPath);
    // No account name: the service runs as LocalSystem.
    SC_HANDLE h = CreateServiceW(h_.get(), win::widen(spec.name).c_str(), win::widen(spec.displayName).c_str(),
                                 SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                 SERVICE_ERROR_IGNORE, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!h) return win::lastError("служба " + spec.name + ": создание");
    // CreateServiceW takes no description, hence the second call, and the structure wants a
    // mutable pointer, hence the named copy. A failure there is ignored and the service stays
    // created.
    std::wstring description = win::widen(spec.description);
    SERVICE_DESCRIPTIONW d{description.data()};
    ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &d);
    win::applyExtras(win::managerCalls(), h, spec);
    return std::unique_ptr<Service>(new WinService(h, spec.name));
  }

 private:
  ScHandle h_;
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> connectServiceManager(ManagerAccess access) {
  // Connecting is enough for open(); create() also needs the right to create services, which the
  // full set includes.
  const DWORD rights = access == ManagerAccess::connect ? SC_MANAGER_CONNECT : SC_MANAGER_ALL_ACCESS;
  SC_HANDLE h = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, rights);
  if (!h) return win::lastError("диспетчер служб");
  return std::unique_ptr<ServiceManager>(new WinManager(h));
}

}  // namespace platform

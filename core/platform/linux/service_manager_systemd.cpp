// systemd over D-Bus (org.freedesktop.systemd1). The registration is a unit file plus a polkit
// rule; the rights of ManagerAccess and ServiceAccess are enforced by the bus and polkit, so
// the backend asks for nothing beyond the calls it makes.
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "systemd_files.h"
#include "systemd_service_manager.h"

namespace platform::systemd {
namespace {

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerIface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";
// 25 seconds in microseconds. connect() sets it as the connection's default, so it bounds the
// calls that the manager and its services make.
constexpr uint64_t kCallTimeoutUsec = 25'000'000;

// Owns an sd_bus_error and frees it on every path.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  // Prefers the message sent over the bus. Without one, r is a negative errno, so -13 becomes the
  // text for 13, EACCES.
  std::string text(int r) const {
    if (e.message && *e.message) return e.message;
    return std::strerror(-r);
  }
};

// Strings read from a message point into it, so they must be copied before this reference goes out
// of scope.
struct MessageRef {
  sd_bus_message* m = nullptr;
  ~MessageRef() { sd_bus_message_unref(m); }
};

using BusPtr = std::shared_ptr<sd_bus>;

quarlo::Error fail(const std::string& what, int r, const BusError& err) {
  return quarlo::Error("systemd: " + what + ": " + err.text(r), -r);
}

// Writes a neighbour file and renames it over the target, so a reader finds either the old text or
// the whole new one. The neighbour shares the target's folder because rename cannot cross file
// systems. The data is synced before the rename, so the final name does not get ahead of its
// contents.
quarlo::Error writeFileAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return quarlo::Error(tmp + ": " + std::strerror(errno), errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return quarlo::Error(tmp + ": " + std::strerror(e), e);
    }
    // A write may take only part of the text; the loop continues from the first byte not yet
    // written.
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);  // whatever the umask, the manager and polkit must read it
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return quarlo::Error(tmp + ": " + std::strerror(e), e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return quarlo::Error(path + ": " + std::strerror(e), e);
  }
  return {};
}

// The types string must describe exactly two string arguments, as "ss" does, because the variadic
// call reads its arguments by it. The reply, the path of the queued job, is not read: success
// means that systemd accepted the job, not that it finished. The outcome shows in query().
quarlo::Error callManager(sd_bus* bus, const char* member, const std::string& what, const char* types,
                          const char* unit, const char* mode) {
  BusError err;
  MessageRef reply;
  int r = sd_bus_call_method(bus, kDest, kPath, kManagerIface, member, &err.e, &reply.m, types, unit, mode);
  if (r < 0) return fail(what, r, err);
  return {};
}

// systemd works from its loaded copy of the unit files, so each change on disk is followed by this
// call.
quarlo::Error reload(sd_bus* bus) {
  BusError err;
  MessageRef reply;
  int r = sd_bus_call_method(bus, kDest, kPath, kManagerIface, "Reload", &err.e, &reply.m, "");
  if (r < 0) return fail("перечитать юниты", r, err);
  return {};
}

// Shares ownership of the connection, so a service stays usable after the manager that opened it
// is gone.
class SystemdService : public Service {
 public:
  SystemdService(BusPtr bus, Places places, std::string name, std::string objectPath)
      : bus_(std::move(bus)), places_(std::move(places)), name_(std::move(name)), path_(std::move(objectPath)) {}

  quarlo::Result<ServiceState> query() override {
    BusError err;
    char* state = nullptr;
    int r = sd_bus_get_property_string(bus_.get(), kDest, path_.c_str(), kUnitIface, "ActiveState", &err.e, &state);
    if (r < 0) return fail("состояние " + unitName(name_), r, err);
    std::string s = state;
    // The property string is allocated for the caller, so it is copied and then freed.
    free(state);
    if (s == "active" || s == "reloading") return ServiceState::Running;
    if (s == "activating") return ServiceState::StartPending;
    if (s == "deactivating") return ServiceState::StopPending;
    // A crashed unit reads as Stopped, the same as one that ended normally.
    if (s == "inactive" || s == "failed") return ServiceState::Stopped;
    return ServiceState::Unknown;
  }

  quarlo::Error start() override {
    const std::string unit = unitName(name_);
    // In "replace" mode a conflicting job already queued for the unit gives way to this one.
    return callManager(bus_.get(), "StartUnit", "запуск " + unit, "ss", unit.c_str(), "replace");
  }

  quarlo::Error stop() override {
    const std::string unit = unitName(name_);
    return callManager(bus_.get(), "StopUnit", "остановка " + unit, "ss", unit.c_str(), "replace");
  }

  // Rewrites the files and reloads, but does not restart: a running process keeps the settings it
  // was started with.
  quarlo::Error reconfigure(const ServiceSpec& spec) override {
    if (auto e = writeFileAtomically(places_.unitDir + "/" + unitName(name_), unitText(spec))) return e;
    if (spec.usersMayStart) {
      std::error_code ec;
      // The error code is not examined here; if the folder is still missing, the write below fails
      // and reports it.
      std::filesystem::create_directories(places_.polkitDir, ec);
      if (auto e = writeFileAtomically(places_.polkitDir + "/" + polkitRuleName(name_), polkitRuleText(spec)))
        return e;
    }
    return reload(bus_.get());
  }

  // Disabling comes before the unit file is deleted, because systemd reads the file's install
  // section to find the links to remove. The final reload makes it forget the definition. Nothing
  // here stops a running service.
  quarlo::Error remove() override {
    const std::string unit = unitName(name_);
    {
      BusError err;
      MessageRef reply;
      // "asb" is an array of strings and a boolean: the count 1, one unit name, then 0 for the
      // persistent links rather than the runtime ones.
      int r = sd_bus_call_method(bus_.get(), kDest, kPath, kManagerIface, "DisableUnitFiles", &err.e, &reply.m,
                                 "asb", 1, unit.c_str(), 0);
      if (r < 0) return fail("отключение " + unit, r, err);
    }
    std::error_code ec;
    // The result is ignored, as a service that users may not start can have no rule file.
    std::filesystem::remove(places_.polkitDir + "/" + polkitRuleName(name_), ec);
    // For a file already absent, remove returns false and leaves ec clear, which counts as
    // success; only false with ec set is an error.
    if (!std::filesystem::remove(places_.unitDir + "/" + unit, ec) && ec)
      return quarlo::Error(places_.unitDir + "/" + unit + ": " + ec.message(), ec.value());
    return reload(bus_.get());
  }

 private:
  BusPtr bus_;
  Places places_;
  std::string name_;
  std::string path_;
};

class SystemdManager : public ServiceManager {
 public:
  SystemdManager(BusPtr bus, Places places) : bus_(std::move(bus)), places_(std::move(places)) {}

  quarlo::Result<std::unique_ptr<Service>> open(const std::string& name, ServiceAccess) override {
    const std::string unit = unitName(name);
    std::string path;
    {
      BusError err;
      MessageRef reply;
      // LoadUnit reads a unit from disk if it is not in memory yet, and returns an object path
      // even for a name without a unit file. That is why LoadState is checked afterwards.
      int r = sd_bus_call_method(bus_.get(), kDest, kPath, kManagerIface, "LoadUnit", &err.e, &reply.m, "s",
                                 unit.c_str());
      if (r < 0) return fail("открыть " + unit, r, err);
      const char* p = nullptr;
      r = sd_bus_message_read(reply.m, "o", &p);
      if (r < 0) return quarlo::Error("systemd: ответ LoadUnit: " + std::string(std::strerror(-r)), -r);
      path = p;
    }
    BusError err;
    char* load = nullptr;
    int r = sd_bus_get_property_string(bus_.get(), kDest, path.c_str(), kUnitIface, "LoadState", &err.e, &load);
    if (r < 0) return fail("открыть " + unit, r, err);
    std::string state = load;
    free(load);
    // A missing unit gets its own code, so callers can tell it from one that exists but is
    // unusable, such as a masked unit, which gives EACCES.
    if (state == "not-found") return quarlo::Error("systemd: юнит " + unit + " не найден", kServiceDoesNotExist);
    if (state != "loaded") return quarlo::Error("systemd: юнит " + unit + ": " + state, EACCES);
    return std::unique_ptr<Service>(std::make_unique<SystemdService>(bus_, places_, name, path));
  }

  // The order matters: the files are written, a reload makes systemd see them, and then the unit
  // is enabled. An existing unit file of the same name is replaced.
  quarlo::Result<std::unique_ptr<Service>> create(const ServiceSpec& spec) override {
    const std::string unit = unitName(spec.name);
    if (auto e = writeFileAtomically(places_.unitDir + "/" + unit, unitText(spec))) return e;
    if (spec.usersMayStart) {
      std::error_code ec;
      std::filesystem::create_directories(places_.polkitDir, ec);
      if (auto e = writeFileAtomically(places_.polkitDir + "/" + polkitRuleName(spec.name), polkitRuleText(spec)))
        return e;
    }
    if (auto e = reload(bus_.get())) return e;
    {
      BusError err;
      MessageRef reply;
      // The two booleans after the one-name array are runtime 0, so the links survive a reboot,
      // and force 1, so conflicting links are replaced.
      int r = sd_bus_call_method(bus_.get(), kDest, kPath, kManagerIface, "EnableUnitFiles", &err.e, &reply.m,
                                 "asbb", 1, unit.c_str(), 0, 1);
      if (r < 0) return fail("включение " + unit, r, err);
    }
    // As "systemctl enable" does: the manager picks up the new links at once.
    if (auto e = reload(bus_.get())) return e;
    // Opening through the usual path also confirms that systemd really loaded the new unit.
    return open(spec.name, ServiceAccess::full);
  }

 private:
  BusPtr bus_;
  Places places_;
};

}  // namespace

quarlo::Result<std::unique_ptr<ServiceManager>> connect(const std::string& busAddress, const Places& places) {
  sd_bus* raw = nullptr;
  int r;
  if (busAddress.empty()) {
    r = sd_bus_open_system(&raw);
  } else {
    r = sd_bus_new(&raw);
    if (r >= 0) r = sd_bus_set_address(raw, busAddress.c_str());
    // Marks the peer as a message bus, so that starting the connection performs the Hello
    // handshake that destination names depend on.
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
  }
  // Takes ownership before r is tested, so a connection that failed halfway is released too; the
  // release function accepts null.
  BusPtr bus(raw, [](sd_bus* b) { sd_bus_flush_close_unref(b); });
  if (r < 0) return quarlo::Error("systemd: нет соединения с шиной: " + std::string(std::strerror(-r)), -r);
  sd_bus_set_method_call_timeout(raw, kCallTimeoutUsec);
  // A bus without systemd on it is as good as no manager at all.
  BusError err;
  char* version = nullptr;
  r = sd_bus_get_property_string(raw, kDest, kPath, kManagerIface, "Version", &err.e, &version);
  if (r < 0) return fail("менеджер служб не отвечает", r, err);
  free(version);
  return std::unique_ptr<ServiceManager>(std::make_unique<SystemdManager>(std::move(bus), places));
}

}  // namespace platform::systemd

// The public device: the protocol core on an adapter and the platform's bind.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "core.h"
#include "wg/device.h"

namespace wg {
namespace {

// Puts the protocol core between a packet adapter and the platform's bind, and answers text
// configuration requests against the result. up() starts the core, then the adapter, whose batches
// go straight to the core, and last an optional configuration server that calls back into get()
// and set(). close() undoes this in an order that avoids deadlock and keeps the core alive while
// the adapter can still call it; afterwards the control calls return EBADF.
class DeviceImpl : public Device {
 public:
  DeviceImpl(std::unique_ptr<PacketAdapter> adapter, Logger log, DeviceOptions options)
      : adapter_(std::move(adapter)), log_(log), configSocket_(options.configSocket) {
    CoreOptions co;
    co.clock = options.clock;
    co.alwaysUnderLoad = options.demandCookies;
    unsigned cores = std::thread::hardware_concurrency();
    // An explicit worker count is taken as it is. Otherwise one core is left free and the result
    // kept within 1 to 4: 8 cores give 4, 3 give 2, and an unknown count (0) gives 1.
    co.cryptoWorkers = options.cryptoWorkers ? options.cryptoWorkers : std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 4u);
    bool offload = options.offload;
    // The factory is kept by the core beyond this constructor, so it captures a copy of the flag,
    // not a reference to options.
    core_ = std::make_unique<Core>(*adapter_, [offload] { return createPlatformBind(offload); }, std::move(log), co);
  }
  ~DeviceImpl() override { close(); }

  quarlo::Error set(std::string_view text) override {
    std::lock_guard lk(mu_);
    if (!core_) return quarlo::Error("device is closed", EBADF);
    return core_->set(text);
  }

  quarlo::Result<std::string> get() override {
    std::lock_guard lk(mu_);
    if (!core_) return quarlo::Error("device is closed", EBADF);
    return core_->get();
  }

  quarlo::Error up() override {
    std::lock_guard lk(mu_);
    if (!core_) return quarlo::Error("device is closed", EBADF);
    if (started_) return {};
    if (auto e = core_->up()) return e;
    // The callback reads core_ without mu_, so core_ must outlive the running adapter.
    auto e = adapter_->start(core_->outboundPool(), [this](Batch* b) { core_->onTunBatch(b); });
    if (e) {
      core_->down();
      // started_ is still false here, so a later up() tries again from the beginning.
      return e;
    }
    started_ = true;
    if (configSocket_) {
      // mu_ is held here, so a request arriving at once waits until up() returns. A failed server
      // is only logged and the device stays up.
      auto server = serveConfig(*this, adapter_->name());
      std::lock_guard slk(serverMu_);
      if (server.ok())
        server_ = std::move(server.value);
      else if (log_.debug)
        log_.debug("no configuration socket: " + server.error.text);
    }
    return {};
  }

  void close() override {
    // The socket's thread calls get and set, which take mu_: it stops before mu_ is taken.
    std::unique_ptr<ConfigServer> server;
    {
      std::lock_guard slk(serverMu_);
      server = std::move(server_);
    }
    server.reset();
    std::lock_guard lk(mu_);
    // A second close(), such as the destructor's after an explicit one, ends here.
    if (!core_) return;
    core_->closePools();  // a reader waiting for a batch must not keep stop() waiting
    adapter_->stop();
    core_->down();
    core_.reset();
    adapter_.reset();  // closing the TUN descriptor removes the interface
  }

 private:
  std::mutex mu_;  // serialises the control calls; the data path never takes it
  std::unique_ptr<PacketAdapter> adapter_;
  Logger log_;
  bool configSocket_;
  std::mutex serverMu_;
  std::unique_ptr<ConfigServer> server_;
  std::unique_ptr<Core> core_;
  bool started_ = false;
};

}  // namespace

quarlo::Result<std::unique_ptr<Device>> createDevice(std::unique_ptr<Adapter> adapter, Logger log,
                                                     DeviceOptions options) {
  if (!crypto::init()) return quarlo::Error("cryptography backend failed to start");
  auto* packets = dynamic_cast<PacketAdapter*>(adapter.get());
  if (!packets) return quarlo::Error("adapter was not made by createAdapter", EINVAL);
  // Ownership moves only once the cast has succeeded; on the error return above, the unique_ptr
  // still frees the adapter.
  adapter.release();
  return std::unique_ptr<Device>(
      new DeviceImpl(std::unique_ptr<PacketAdapter>(packets), std::move(log), std::move(options)));
}

quarlo::Result<std::unique_ptr<Device>> createDevice(std::unique_ptr<Adapter> adapter, Logger log) {
  return createDevice(std::move(adapter), std::move(log), DeviceOptions{});
}

std::string answerConfigRequest(Device& device, std::string_view request) {
  auto trailer = [](int code) { return "errno=" + std::to_string(code) + "\n\n"; };
  if (request.starts_with("get=1\n")) {
    auto r = device.get();
    // An error without a code must not read as success, so it becomes EIO here and EINVAL for set.
    if (!r.ok()) return trailer(r.error.code ? r.error.code : EIO);
    return r.value + trailer(0);
  }
  if (request.starts_with("set=1\n")) {
    // Drops the 6 characters of "set=1\n"; the core gets only the lines after it.
    auto e = device.set(request.substr(6));
    return trailer(e ? (e.code ? e.code : EINVAL) : 0);
  }
  return trailer(EPROTO);
}

}  // namespace wg

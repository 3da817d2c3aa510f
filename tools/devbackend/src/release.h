#pragma once
// The release the stand-in offers: "/app/latest.json", the installer under "/app/", and the
// faults tests order through /dev/release (what the description announces) and /dev/installer
// (how the file is served).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>

#include "backend.h"

namespace devbackend {

class Release {
 public:
  using Base = std::function<std::string(const httplib::Request&)>;

  Release(const Settings& settings, Backend::Log log);

  // The routes under "/app/" and the two control routes. `base` gives the address the client
  // used; `stopping` ends stalls early.
  void routes(httplib::Server& server, Base base, const std::atomic<bool>& stopping);

  Reply latest(const std::string& base);
  Reply control(const Json& body);
  Reply controlInstaller(const Json& body);

 private:
  // A release change replaces the installer while downloads of the old one may still run, so
  // each download holds its own reference.
  struct Installer {
    std::string name;
    std::shared_ptr<const std::string> bytes;
    std::string sha256Hex;
  };
  // What the description says instead of the truth; each empty means the installer's own.
  struct Announced {
    std::optional<int64_t> size;
    std::optional<std::string> sha256;
    std::optional<std::string> url;
    size_t pad = 0;
  };
  // How the next installer answers go wrong.
  struct Serving {
    size_t extraBytes = 0;   // a whole-file answer carries this much more than the file
    int64_t cutAt = -1;      // the connection is cut once this file offset is reached
    std::string range = "honour";  // "ignore": 200 to every request; "whole_past_start": 200
                                   // to a range that does not start at 0
    int holdMs = 0;          // before the status line
    int64_t stallAt = -1;    // the body pauses at this file offset ...
    int stallMs = 0;         // ... for this long
    int times = -1;          // answers these faults touch before they clear; -1: all
  };

  void rebuild();
  void serveInstaller(const httplib::Request& req, httplib::Response& res, const std::atomic<bool>& stopping);

  const Backend::Log log_;
  std::mutex mu_;
  std::string path_;  // --installer; a made-up file when empty
  std::string version_;
  int build_ = 0;
  int pct_ = 100;
  size_t madeUpSize_ = 6u * 1024 * 1024 + 123;
  Installer installer_;
  Announced announced_;
  Serving serving_;
};

}  // namespace devbackend

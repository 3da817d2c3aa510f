// The seven exports. Nothing may cross the C boundary as an exception: each export catches
// everything and answers as it does for any other failure.
#include <cstdlib>
#include <cstring>

#include "call.h"
#include "kiv/kiv.h"
#include "last_error.h"
#include "messages.h"

namespace {

using namespace std::chrono_literals;

std::string text(const char* p) { return p ? std::string(p) : std::string(); }

// A C copy the caller releases with kivFree.
char* cText(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

ipc::Req request(const char* cmd) {
  ipc::Req r;
  r.cmd = cmd;
  return r;
}

void onUnexpected() {
  try {
    kiv::setLastError(kiv::kNoAnswer);
  } catch (...) {
  }
}

}  // namespace

extern "C" {

int32_t kivOn(const char* conf, const char* ports, const char* fb) {
  try {
    ipc::Req req = request("up");
    req.conf = text(conf);
    req.ports = text(ports);
    req.fb = text(fb);
    auto resp = kiv::call(req, 60s);
    if (!resp) return -1;
    if (resp->error.empty()) {
      kiv::clearLastError();
      return 0;
    }
    kiv::setLastError(resp->error);
    return -1;
  } catch (...) {
    onUnexpected();
    return -1;
  }
}

void kivOff(void) {
  try {
    (void)kiv::call(request("down"), 20s);
  } catch (...) {
    onUnexpected();
  }
}

char* kivGet(void) {
  try {
    auto resp = kiv::call(request("status"), 3s);
    if (!resp) return cText("");
    // No tunnel, but the service knows why: keep it for the app to show.
    if (!resp->last.empty() && resp->stats.empty()) kiv::setLastError(resp->last);
    return cText(resp->stats);
  } catch (...) {
    onUnexpected();
    return cText("");
  }
}

int32_t kivUpdate(void) {
  try {
    auto resp = kiv::call(request("update"), 10s);
    if (!resp) return -1;
    if (resp->error == kiv::kUnknownCommand) return 1;
    if (resp->error.empty()) return 0;
    kiv::setLastError(resp->error);
    return -1;
  } catch (...) {
    onUnexpected();
    return -1;
  }
}

char* kivUpdState(void) {
  try {
    auto resp = kiv::call(request("upstate"), 3s);
    return cText(resp ? resp->upd : std::string());
  } catch (...) {
    onUnexpected();
    return cText("");
  }
}

char* kivError(void) {
  try {
    return cText(kiv::lastError());
  } catch (...) {
    return cText("");
  }
}

void kivFree(char* p) { std::free(p); }

}  // extern "C"

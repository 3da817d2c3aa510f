// Any text as the update server's release description, as the service reads it: decoding
// fails or gives the record's members as written, a record that passes the rules names an
// installer of this host under /app/ with a digest and a size in range, and a build number
// read from text is never negative.
#include <algorithm>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "svc/release.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string kHost = "127.0.0.1:8443";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The service decodes at most the cap's first bytes.
  const std::string text(reinterpret_cast<const char*>(data), std::min(size, svc::kReleaseDescriptionLimit));
  const auto release = svc::decodeRelease(text);
  if (release.ok()) {
    const svc::Release& r = release.value;
    const auto doc = nlohmann::json::parse(text);
    const auto& entry = doc["windows"];
    if (entry.is_object() && entry.contains("build") && !entry["build"].is_null()) {
      check(entry["build"].get<int64_t>() == r.build && r.build == entry["build"].get<double>());
    }
    if (entry.is_object() && entry.contains("url") && !entry["url"].is_null()) check(entry["url"] == r.url);
    if (svc::releaseAcceptable(r, kHost)) {
      check(r.url.rfind("https://" + kHost + "/app/", 0) == 0);
      check(r.sha256.size() == 64 && r.size >= 1 && r.size <= svc::kMaxInstallerSize);
    }
  } else {
    check(!release.error.text.empty());
  }
  const int64_t build = svc::buildNumber(text);
  check(build >= 0);
  if (build > 0) check(std::to_string(build).size() <= text.size());
  return 0;
}

#pragma once
// The release description the update server publishes, and the rules a record must pass before
// anything is downloaded.
#include <cstdint>
#include <string>
#include <string_view>

#include "quarlo/error.h"

namespace svc {

// At most this much of the description is read and decoded.
inline constexpr size_t kReleaseDescriptionLimit = 65536;
inline constexpr int64_t kMaxInstallerSize = 314572800;  // 300 MiB

struct Release {
  std::string version;  // shown nowhere by the service
  int64_t build = 0;
  int64_t size = 0;
  std::string sha256;
  std::string url;
};

// The "windows" record of a description: a JSON object of release records. Fails when the text
// does not decode so, or has no "windows".
quarlo::Result<Release> decodeRelease(std::string_view text);

// Whether the record names an installer under "/app/" of the update server `host`, a digest of
// 64 characters and a size from 1 byte to 300 MiB.
bool releaseAcceptable(const Release& r, const std::string& host);

// A build number given as decimal text; 0 when the text is not one.
int64_t buildNumber(const std::string& text);

}  // namespace svc

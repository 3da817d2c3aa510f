#pragma once
// The release "latest.json" offers this platform, and the rules around it that need no Qt:
// the rollout bucket, the file name of a downloaded installer, the update card's body text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quarlo::app {

struct ReleaseInfo {
  std::string version;  // any JSON value, as its text
  int64_t build = 0;
  int64_t size = 0;
  std::string sha256;
  std::string url;

  bool operator==(const ReleaseInfo&) const = default;
};

struct ReleaseOffer {
  ReleaseInfo release;
  int pct = 100;  // the share of installations, 0 to 100, that may see it
};

// The most of a latest.json body the app reads; a longer one is no release description.
inline constexpr size_t kMaxLatestBytes = 65536;

// The "windows" entry of a latest.json body; nothing when the body is longer than
// kMaxLatestBytes, nests deeper than outside JSON may, is no JSON object, the entry is missing,
// or its "build", "size" or "pct" is not a number within the 64-bit range.
std::optional<ReleaseOffer> readLatest(const std::string& body);

// ((b0 × 256) + b1) mod 100 of the SHA-256 of the install id's UTF-8 bytes.
int rolloutBucket(const std::string& installId);

// "quarlo-" + version + ".exe", with every character of the version that is not a letter, a
// digit, ".", "-", "_" or "+" replaced by "_": the version comes from the server and must
// neither leave the download's folder nor reach the command line as anything but a name.
std::string installerFileName(const std::string& version);

struct CardBody {
  std::string text;
  bool error = false;  // shown in red
};
// The update card's body: installing, then a known progress, then an error, else the offer.
CardBody updateCardBody(bool installing, std::optional<double> progress, const std::optional<std::string>& error);

}  // namespace quarlo::app

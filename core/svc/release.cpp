/*
 * Decodes the "windows" record of a JSON release description and decides whether that release may
 * be used. Decoding checks only the shape: a null record passes as zeros and is refused later by
 * releaseAcceptable, so a decoded release needs that second check before use.
 */
#include "svc/release.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

namespace svc {
namespace {

using Json = nlohmann::json;

// A member of the record: absent and null leave the zero value, any other wrong type fails
// the decoding, as a typed decoder would.
bool readInt(const Json& record, const char* key, int64_t& out) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  // The library keeps large positive numbers as unsigned; one above the signed maximum would turn
  // negative in the conversion below.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return false;
  }
  out = it->get<int64_t>();
  return true;
}

bool readText(const Json& record, const char* key, std::string& out) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

quarlo::Result<Release> decodeRelease(std::string_view text) {
  const quarlo::Error unreadable("описание выпуска не читается");
  // With exceptions turned off, malformed text comes back as a discarded value.
  const Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return unreadable;
  const auto it = doc.find("windows");
  if (it == doc.end()) return unreadable;
  Release r;
  if (it->is_null()) return r;  // present but empty: a record of zeros
  if (!it->is_object()) return unreadable;
  if (!readInt(*it, "build", r.build) || !readInt(*it, "size", r.size) || !readText(*it, "sha256", r.sha256) ||
      !readText(*it, "url", r.url)) {
    return unreadable;
  }
  // Unlike the members above, a version of the wrong type is skipped and the record still counts
  // as readable.
  const auto version = it->find("version");
  if (version != it->end() && version->is_string()) r.version = version->get<std::string>();
  return r;
}

bool releaseAcceptable(const Release& r, const std::string& host) {
  const std::string prefix = "https://" + host + "/app/";
  return r.url.rfind(prefix, 0) == 0 && r.sha256.size() == 64 && r.size >= 1 && r.size <= kMaxInstallerSize;
}

// Eighteen digits always fit a signed 64-bit value, so stoll cannot overflow. Empty text, "12a"
// and "-5" all give 0.
int64_t buildNumber(const std::string& text) {
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return 0;
  }
  return std::stoll(text);
}

}  // namespace svc

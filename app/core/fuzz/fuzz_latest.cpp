// Any body as the update server's latest.json: a description is read only from a body within
// the cap, its numbers are the ones written (never a converted out-of-range value), its share
// stays in range, and the installer's file name made from its version is a plain name.
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "appcore/release_info.h"
#include "quarlo/json_nesting.h"

using namespace quarlo::app;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool plainName(const std::string& name) {
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_' || c == '+';
    if (!plain) return false;
  }
  return true;
}

// The member as written, when it is a whole number: the offer must carry exactly it.
void checkWhole(const nlohmann::json& entry, const char* key, int64_t read) {
  const auto& v = entry[key];
  if (v.is_number_integer() && !v.is_number_unsigned()) check(v.get<int64_t>() == read);
  if (v.is_number_unsigned()) check(static_cast<uint64_t>(read) == v.get<uint64_t>());
  if (v.is_number_float()) check(static_cast<double>(read) <= v.get<double>() + 1.0 && static_cast<double>(read) >= v.get<double>() - 1.0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto offer = readLatest(body);
  if (!offer) return 0;
  check(body.size() <= kMaxLatestBytes && quarlo::jsonNestingWithin(body));
  const auto doc = nlohmann::json::parse(body);
  const auto& entry = doc["windows"];
  checkWhole(entry, "build", offer->release.build);
  checkWhole(entry, "size", offer->release.size);
  check(offer->pct >= -1 && offer->pct <= 1000);
  if (!entry.contains("pct")) check(offer->pct == 100);

  const std::string name = installerFileName(offer->release.version);
  check(name.rfind("quarlo-", 0) == 0 && name.size() >= 11 && name.compare(name.size() - 4, 4, ".exe") == 0);
  check(plainName(name) && name.size() == offer->release.version.size() + 11);
  return 0;
}

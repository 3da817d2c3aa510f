// What the service body reads from the tunnel's status text and the fallback record.
#include <charconv>
#include <nlohmann/json.hpp>
#include <string_view>

#include "quarlo/json_nesting.h"
#include "svc/service.h"

namespace svc {

int64_t unixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Clock::time_point lastHandshake(const std::string& stats) {
  constexpr std::string_view kKey = "last_handshake_time_sec=";
  std::string_view rest = stats;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view digits = line.substr(kKey.size());
    int64_t secs = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    if (err != std::errc() || end != digits.data() + digits.size() || secs <= 0) continue;
    return Clock::time_point(std::chrono::seconds(secs));
  }
  return {};
}

std::string fbCfg(const State& st) {
  if (!st.fb_alt || !quarlo::jsonNestingWithin(st.fb)) return st.fb;
  nlohmann::json j = nlohmann::json::parse(st.fb, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return st.fb;
  auto alt = j.find("alt");
  if (alt == j.end() || alt->is_null()) return st.fb;
  j["use_alt"] = true;
  // nlohmann's object keeps its keys sorted, which is the order asked for.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace svc

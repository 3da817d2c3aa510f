#include "appcore/release_info.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QCryptographicHash>
#include <nlohmann/json.hpp>

#include "quarlo/json_nesting.h"

namespace quarlo::app {
namespace {

// A number member as a 64-bit integer; nothing when it is no number or lies outside that range
// (converting such a double would be undefined, and such a release is no release).
std::optional<int64_t> number(const nlohmann::json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  const double d = it->get<double>();
  // 2^63 is exactly representable; every double below it and at or above -2^63 converts.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(d) || d >= kLimit || d < -kLimit) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::string text(const nlohmann::json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<ReleaseOffer> readLatest(const std::string& body) {
  if (body.size() > kMaxLatestBytes || !quarlo::jsonNestingWithin(body)) return std::nullopt;
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto entry = doc.find("windows");
  if (entry == doc.end() || !entry->is_object()) return std::nullopt;
  const auto build = number(*entry, "build");
  const auto size = number(*entry, "size");
  if (!build || !size) return std::nullopt;
  ReleaseOffer offer;
  const auto version = entry->find("version");
  if (version != entry->end()) {
    offer.release.version = version->is_string() ? version->get<std::string>()
                                                 : version->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  offer.release.build = *build;
  offer.release.size = *size;
  offer.release.sha256 = text(*entry, "sha256");
  offer.release.url = text(*entry, "url");
  if (entry->contains("pct")) {
    const auto pct = number(*entry, "pct");
    if (!pct) return std::nullopt;
    offer.pct = static_cast<int>(std::clamp<int64_t>(*pct, -1, 1000));
  }
  return offer;
}

int rolloutBucket(const std::string& installId) {
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(installId), QCryptographicHash::Sha256);
  // Unsigned, because a plain char may be negative and would pull the remainder below zero.
  const auto b0 = static_cast<unsigned char>(digest[0]);
  const auto b1 = static_cast<unsigned char>(digest[1]);
  // The result is 0 to 99 and fixed for an id: bytes 1 and 44 make 300, hence bucket 0.
  return (b0 * 256 + b1) % 100;
}

std::string installerFileName(const std::string& version) {
  std::string safe = version;
  for (char& c : safe) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_' || c == '+';
    // Path separators and blanks become underscores too: "1.2/3 b" gives "quarlo-1.2_3_b.exe".
    if (!plain) c = '_';
  }
  return "quarlo-" + safe + ".exe";
}

CardBody updateCardBody(bool installing, std::optional<double> progress, const std::optional<std::string>& error) {
  // The order is the priority: installing hides progress, and progress hides an earlier error.
  if (installing) return {"Устанавливаем. Приложение закроется и откроется само, подключение восстановится"};
  if (progress) return {"Загружаем: " + std::to_string(std::lround(*progress * 100)) + "%"};
  if (error) return {*error, true};
  return {"Новая версия готова к установке. Подключение после обновления восстановится само."};
}

}  // namespace quarlo::app

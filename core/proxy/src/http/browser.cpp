#include "http/browser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

namespace proxy::http {

int chromeMajor(std::time_t now, double r) {
  constexpr std::time_t kBase = 1768262400;  // 2026-01-13T00:00:00Z, when 144 was current
  const long days = long((now - kBase) / 86400);
  const long lag = long(std::floor(r * r * 105));
  return int(144 + (days - 35 - lag) / 35);  // truncates towards zero, as the original
}

int chromeMajor() {
  static const double r = [] {
    std::random_device rd;
    return std::uniform_real_distribution<double>(0.0, 1.0)(rd);
  }();
  return chromeMajor(std::time(nullptr), r);
}

std::string userAgent(int m) {
  return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
         std::to_string(m) + ".0.0.0 Safari/537.36";
}

std::string clientHintBrands(int m) {
  static const char* grease[] = {" ", "(", ":", "-", ".", "/", ")", ";", "=", "?", "_"};
  static const char* versions[] = {"8", "99", "24"};
  const int mm = m < 0 ? 0 : m;
  const std::array<std::string, 3> brand = {
      std::string("\"Not") + grease[mm % 11] + "A" + grease[(mm + 1) % 11] + "Brand\";v=\"" + versions[mm % 3] + "\"",
      "\"Chromium\";v=\"" + std::to_string(m) + "\"", "\"Google Chrome\";v=\"" + std::to_string(m) + "\""};
  // Permutation number m mod 6 of (0,1,2) in lexicographic order; perm[i] is brand i's place.
  std::array<int, 3> perm = {0, 1, 2};
  for (int i = 0; i < mm % 6; ++i) std::next_permutation(perm.begin(), perm.end());
  std::array<std::string, 3> placed;
  for (int i = 0; i < 3; ++i) placed[size_t(perm[size_t(i)])] = brand[size_t(i)];
  return placed[0] + ", " + placed[1] + ", " + placed[2];
}

Headers navigateHeaders(int m) {
  return {
      {"cache-control", "max-age=0"},
      {"sec-ch-ua", clientHintBrands(m)},
      {"sec-ch-ua-mobile", "?0"},
      {"sec-ch-ua-platform", "\"Windows\""},
      {"upgrade-insecure-requests", "1"},
      {"user-agent", userAgent(m)},
      {"accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
       "application/signed-exchange;v=b3;q=0.7"},
      {"sec-fetch-site", "none"},
      {"sec-fetch-mode", "navigate"},
      {"sec-fetch-user", "?1"},
      {"sec-fetch-dest", "document"},
      {"accept-language", "en-US,en;q=0.9"},
      {"priority", "u=0, i"},
  };
}

}  // namespace proxy::http

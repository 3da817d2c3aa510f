#include "vless.h"

#include <arpa/inet.h>

#include <algorithm>

#include "wire.h"

namespace fallback_server {

bool userId(const std::string& text, proxy::crypto::Bytes& out) {
  out.clear();
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 32; i += 2) {
    const auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return true;
}

}  // namespace fallback_server

namespace fallback_server {
namespace {

std::string addressText(uint8_t type, const uint8_t* a, size_t len) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (type == 1) inet_ntop(AF_INET, a, buf, sizeof buf);
  if (type == 3) inet_ntop(AF_INET6, a, buf, sizeof buf);
  if (type == 2) return std::string(a + 1, a + len);
  return buf;
}

}  // namespace

int parseRequest(const proxy::crypto::Bytes& p, Request& out) {
  if (p.size() < 18) return 0;
  size_t pos = 18 + size_t(p[17]);
  if (p.size() < pos + 1) return 0;
  static const std::string kVision = "xtls-rprx-vision";
  out.user.assign(p.begin() + 1, p.begin() + 17);
  out.vision = p[17] == 2 + kVision.size() && p[18] == 0x0A && p[19] == kVision.size() &&
               std::equal(kVision.begin(), kVision.end(), p.begin() + 20);
  out.command = p[pos++];
  if (out.command == 3) {  // Mux (XUDP): no address in the header
    out.length = pos;
    out.host = "xudp";
    return 1;
  }
  if (out.command != 1 && out.command != 2) return -1;
  if (p.size() < pos + 3) return 0;
  out.port = proxy::wire::get16(&p[pos]);
  const uint8_t type = p[pos + 2];
  pos += 3;
  size_t len = 0;
  if (type == 1) len = 4;
  else if (type == 3) len = 16;
  else if (type == 2 && p.size() > pos) len = 1 + size_t(p[pos]);
  else if (type == 2) return 0;
  else return -1;
  if (p.size() < pos + len) return 0;
  out.host = addressText(type, &p[pos], len);
  out.length = pos + len;
  return 1;
}

}  // namespace fallback_server

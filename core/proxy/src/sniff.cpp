/*
 * Finds the host name a client asks for in the first bytes of its connection, from the HTTP Host
 * header or the TLS server_name extension. Nothing is kept between calls: http and tls read the
 * buffer from its start each time, so the caller passes all the bytes gathered so far, not just
 * the new ones. An answer of needMore asks for a longer buffer, and an empty Outcome gives up.
 */
#include "sniff.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace proxy::sniff {
namespace {

// At kMaxSniff bytes the answer turns to none, so a client that never completes its request is not
// waited for without end.
Outcome needMore(size_t len) { return {len >= kMaxSniff ? Status::none : Status::needMore, {}, {}}; }

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // Taken as unsigned char because isalnum is undefined for negative values.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
}

// "host", "host:port" or "[v6]:port" without its port.
std::string_view hostOf(std::string_view v) {
  if (!v.empty() && v.front() == '[') {
    auto close = v.find(']');
    // For "[::1]:80" close is 4, giving the three characters "::1". validName then refuses the
    // colons, so an IPv6 literal is not reported as a name. An unclosed bracket gives an empty
    // view, refused too.
    return close == std::string_view::npos ? std::string_view{} : v.substr(1, close - 1);
  }
  return v.substr(0, v.find(':'));
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Outcome http(const uint8_t* data, size_t len) {
  std::string_view text(reinterpret_cast<const char*>(data), std::min(len, kMaxSniff));
  static constexpr std::string_view kMethods[] = {"GET ",     "POST ",    "HEAD ",  "PUT ",  "DELETE ",
                                                  "OPTIONS ", "CONNECT ", "PATCH ", "TRACE "};
  bool method = false, prefix = false;
  for (auto m : kMethods) {
    if (text.starts_with(m)) method = true;
    if (m.starts_with(text)) prefix = true;  // too short to tell yet
  }
  // "PO" may still become "POST " and waits; "PX" begins no method and is given up at once.
  if (!method) return prefix ? needMore(len) : Outcome{};

  auto lineEnd = text.find("\r\n");
  if (lineEnd == std::string_view::npos) return needMore(len);
  std::string_view line = text.substr(0, lineEnd);
  auto lastSpace = line.rfind(' ');
  if (lastSpace == std::string_view::npos || !line.substr(lastSpace + 1).starts_with("HTTP/1.")) return {};

  size_t pos = lineEnd + 2;
  for (;;) {
    // Only complete lines are looked at, so a Host line cut off by the end of the buffer waits
    // instead of yielding half a name.
    auto end = text.find("\r\n", pos);
    if (end == std::string_view::npos) return needMore(len);
    std::string_view header = text.substr(pos, end - pos);
    if (header.empty()) return {};  // the headers ended without a Host
    auto colon = header.find(':');
    if (colon != std::string_view::npos && iequals(header.substr(0, colon), "host")) {
      std::string_view value = header.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      std::string_view host = hostOf(value);
      // The first Host line decides; a bad value ends the search.
      if (!validName(host)) return {};
      return {Status::found, "http", std::string(host)};
    }
    pos = end + 2;
  }
}

Outcome tls(const uint8_t* data, size_t len) {
  // Record: handshake (22), version 3.x, length; then the ClientHello (1) in it.
  if (len >= 1 && data[0] != 0x16) return {};
  if (len >= 2 && data[1] != 0x03) return {};
  if (len < 5) return needMore(len);
  size_t recordLen = size_t(data[3]) << 8 | data[4];
  // Room for the message type and its three length bytes, read below without another check.
  if (recordLen < 4) return {};
  if (len < 5 + recordLen) return needMore(len);
  const uint8_t* p = data + 5;
  const uint8_t* end = p + recordLen;
  if (p[0] != 0x01) return {};
  size_t helloLen = size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
  p += 4;
  // A hello spread over several records ends where this record does; its name is almost
  // always in the first one.
  if (size_t(end - p) > helloLen) end = p + helloLen;

  // Compares with what is left before moving, so p cannot pass end.
  auto skip = [&](size_t n) {
    if (size_t(end - p) < n) return false;
    p += n;
    return true;
  };
  // Skips a field that starts with its own big-endian length: with two length bytes 01 02 it
  // passes over 258 bytes.
  auto vector = [&](size_t lenBytes) {
    if (size_t(end - p) < lenBytes) return false;
    size_t n = 0;
    for (size_t i = 0; i < lenBytes; ++i) n = n << 8 | p[i];
    p += lenBytes;
    return skip(n);
  };
  // The version and random, then the session id, cipher suites and compression methods.
  if (!skip(2 + 32) || !vector(1) || !vector(2) || !vector(1)) return {};
  // A hello may end here, without extensions and so without a name.
  if (size_t(end - p) < 2) return {};
  size_t extLen = size_t(p[0]) << 8 | p[1];
  p += 2;
  if (size_t(end - p) > extLen) end = p + extLen;
  while (size_t(end - p) >= 4) {
    uint16_t type = uint16_t(p[0] << 8 | p[1]);
    size_t n = size_t(p[2]) << 8 | p[3];
    p += 4;
    // Also the way out when the hello goes on in another record and this extension is cut.
    if (size_t(end - p) < n) return {};
    if (type == 0) {
      // server_name: a list of (type, name); the host name has type 0.
      const uint8_t* q = p;
      const uint8_t* qend = p + n;
      if (qend - q < 2) return {};
      // The list's own length is passed over; the extension's length bounds the walk.
      q += 2;
      while (qend - q >= 3) {
        uint8_t nameType = q[0];
        size_t nameLen = size_t(q[1]) << 8 | q[2];
        q += 3;
        if (size_t(qend - q) < nameLen) return {};
        if (nameType == 0) {
          std::string_view name(reinterpret_cast<const char*>(q), nameLen);
          if (!validName(name)) return {};
          return {Status::found, "tls", std::string(name)};
        }
        q += nameLen;
      }
      // The server_name extension held no host name, so the extensions after it are not searched.
      return {};
    }
    p += n;
  }
  return {};
}

}  // namespace proxy::sniff

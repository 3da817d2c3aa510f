#include "probe_answer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>

namespace tunnel {
namespace {

constexpr size_t kMaxHead = 16 * 1024;

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The header value of name in head (the status line and headers), lower-cased; "" if none.
std::string header(const std::string& head, const std::string& name) {
  std::string l = lower(head);
  size_t at = l.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  size_t begin = at + 3 + name.size();
  size_t end = l.find("\r\n", begin);
  std::string v = l.substr(begin, end - begin);
  v.erase(0, v.find_first_not_of(" \t"));
  v.erase(v.find_last_not_of(" \t") + 1);
  return v;
}

// Reads and drops the body after head; errors and the deadline just end it.
void drainBody(proxy::Connection& conn, const std::string& head, std::string rest, proxy::Deadline deadline) {
  int status = 0;
  std::from_chars(head.data() + 9, head.data() + std::min<size_t>(head.size(), 12), status);
  if (status == 204 || status == 304 || (status >= 100 && status < 200)) return;
  std::string length = header(head, "content-length");
  const bool chunked = header(head, "transfer-encoding").find("chunked") != std::string::npos;
  uint64_t want = UINT64_MAX;
  if (!chunked && !length.empty()) std::from_chars(length.data(), length.data() + length.size(), want);
  uint64_t got = rest.size();
  char buf[4096];
  bool fromBodyStart = true;  // rest still begins where the body does
  while (got < want) {
    // A chunked body ends with its zero-length chunk (which may be its first); the server may
    // keep the connection.
    if (chunked && ((fromBodyStart && rest.rfind("0\r\n\r\n", 0) == 0) || rest.find("\r\n0\r\n\r\n") != std::string::npos))
      return;
    auto n = conn.read(buf, sizeof buf, deadline);
    if (!n.ok() || n.value == 0) return;
    got += n.value;
    if (chunked) {
      rest.append(buf, n.value);
      if (rest.size() > 64) {
        rest.erase(0, rest.size() - 64);
        fromBodyStart = false;
      }
    }
  }
}

}  // namespace

bool readProbeAnswer(proxy::Connection& conn, proxy::Deadline deadline) {
  std::string data;
  char buf[4096];
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return false;
    auto n = conn.read(buf, sizeof buf, deadline);
    if (!n.ok() || n.value == 0) return false;
    data.append(buf, n.value);
  }
  std::string head = data.substr(0, end + 2);
  if (!head.starts_with("HTTP/1.") || head.size() < 12) return false;
  drainBody(conn, head, data.substr(end + 4), deadline);
  return true;
}

}  // namespace tunnel

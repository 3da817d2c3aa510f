#include "vision.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "wire.h"

namespace proxy::vision {
namespace {

bool startsWith(View b, std::initializer_list<int> prefix) {
  if (b.size() < prefix.size()) return false;
  size_t i = 0;
  for (int p : prefix) {
    if (p >= 0 && b[i] != uint8_t(p)) return false;
    ++i;
  }
  return true;
}

constexpr uint8_t kTls13Versions[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};

// The whole write is a run of complete inner application-data records.
bool completeRecords(View data) {
  while (!data.empty()) {
    if (data.size() < 5 || !startsWith(data, {0x17, 0x03, 0x03})) return false;
    const size_t len = 5 + wire::get16(&data[3]);
    if (len > data.size()) return false;
    data = data.subspan(len);
  }
  return true;
}

// The reference's buffers: at most 8192 bytes, and one of 8171 or more split in two at the
// last inner record start within [21, 8171] (else at 4096), so a frame never outgrows a buffer.
std::vector<View> buffers(View data) {
  std::vector<View> out;
  while (!data.empty()) {
    View b = data.first(std::min(kBuffer, data.size()));
    data = data.subspan(b.size());
    if (b.size() >= kBuffer - kFrameHeader) {
      size_t split = 4096;
      for (size_t i = b.size() - 3; i-- > 0;) {
        if (b[i] == 0x17 && b[i + 1] == 0x03 && b[i + 2] == 0x03) {
          if (i >= kFrameHeader && i <= kBuffer - kFrameHeader) split = i;
          break;
        }
      }
      out.push_back(b.first(split));
      out.push_back(b.subspan(split));
    } else {
      out.push_back(b);
    }
  }
  return out;
}

}  // namespace

void Filter::inspect(View b) {
  --count;
  if (b.size() >= 6) {
    if (startsWith(b, {0x16, 0x03, 0x03, -1, -1, 0x02})) {
      is_tls12plus = is_tls = true;
      remaining_server_hello = long(wire::get16(&b[3])) + 5;
      // Only a buffer (and a ServerHello) long enough to hold the session ID and the cipher.
      if (b.size() >= 79 && remaining_server_hello >= 79) {
        const size_t sid = b[43];
        cipher = wire::get16(&b[44 + sid]);
      }
    } else if (startsWith(b, {0x16, 0x03, -1, -1, -1, 0x01})) {
      is_tls = true;
    }
  }
  if (remaining_server_hello > 0) {
    const size_t end = std::min(size_t(remaining_server_hello), b.size());
    remaining_server_hello -= long(end);
    const View sh = b.first(end);
    if (std::search(sh.begin(), sh.end(), std::begin(kTls13Versions), std::end(kTls13Versions)) != sh.end()) {
      enable_xtls = cipher >= 0x1301 && cipher <= 0x1304;
      count = 0;
    } else if (remaining_server_hello <= 0) {
      count = 0;  // TLS 1.2: padding ends, no direct copy
    }
  }
}

Random systemRandom() {
  return [](uint32_t n) {
    static thread_local std::mt19937 gen{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(gen);
  };
}

Writer::Writer(const UserId& user, Filter& filter, Random random)
    : user_(user), filter_(filter), random_(std::move(random)) {}

void Writer::frame(uint8_t command, View content, bool long_padding, Bytes& out) {
  size_t pad = long_padding && content.size() < 900 ? random_(500) + 900 - content.size() : random_(256);
  pad = std::min(pad, kBuffer - kFrameHeader - std::min(content.size(), kBuffer - kFrameHeader));
  if (!uuid_sent_) {
    out.insert(out.end(), user_.begin(), user_.end());
    uuid_sent_ = true;
  }
  const size_t at = out.size();
  out.resize(at + 5 + content.size() + pad, 0);
  out[at] = command;
  wire::put16(&out[at + 1], uint16_t(content.size()));
  wire::put16(&out[at + 3], uint16_t(pad));
  if (!content.empty()) std::memcpy(&out[at + 5], content.data(), content.size());
}

void Writer::writeEmpty(Bytes& out) {
  if (padding_) frame(kContinue, {}, true, out);
}

bool Writer::write(View data, Bytes& out) {
  if (direct_pending_) {
    direct_pending_ = false;
    direct_ = true;
  }
  if (direct_) return false;
  if (data.empty()) return true;  // never an empty frame for an empty write
  const std::vector<View> mb = buffers(data);
  if (filter_.count > 0)
    for (View b : mb) filter_.inspect(b);
  if (!padding_) {
    out.insert(out.end(), data.begin(), data.end());
    return true;
  }
  const bool complete = completeRecords(data);
  bool long_padding = filter_.is_tls;
  for (size_t i = 0; i < mb.size(); ++i) {
    const View b = mb[i];
    const bool last = i + 1 == mb.size();
    if (filter_.is_tls && b.size() >= 6 && startsWith(b, {0x17, 0x03, 0x03}) && complete) {
      if (filter_.enable_xtls) direct_pending_ = true;
      frame(!last ? kContinue : filter_.enable_xtls ? kDirect : kEnd, b, true, out);
      padding_ = false;
      long_padding = false;
      continue;
    }
    if (!filter_.is_tls12plus && filter_.count <= 1) {
      padding_ = false;
      frame(kEnd, b, long_padding, out);
      for (size_t j = i + 1; j < mb.size(); ++j) out.insert(out.end(), mb[j].begin(), mb[j].end());
      return true;
    }
    const uint8_t command = last && !padding_ ? (filter_.enable_xtls ? kDirect : kEnd) : kContinue;
    frame(command, b, long_padding, out);
  }
  return true;
}

Reader::Reader(const UserId& user, Filter& filter) : user_(user), filter_(filter) {}

void Reader::read(View chunk, Bytes& out) {
  if (direct_ || failed_ || (!within_padding_ && filter_.count <= 0)) {
    out.insert(out.end(), chunk.begin(), chunk.end());
    return;
  }
  const size_t before = out.size();
  unpad(chunk, out);
  if (filter_.count > 0 && out.size() > before) filter_.inspect(View(out).subspan(before));
}

void Reader::unpad(View chunk, Bytes& in_out) {
  Bytes held;
  if (first_) {
    // The first frame starts with the UUID; until 21 bytes (or a mismatch) decide, hold them.
    pending_.insert(pending_.end(), chunk.begin(), chunk.end());
    const size_t n = std::min(pending_.size(), user_.size());
    if (!std::equal(pending_.begin(), pending_.begin() + long(n), user_.begin())) {
      first_ = false;
      in_out.insert(in_out.end(), pending_.begin(), pending_.end());
      pending_.clear();
      within_padding_ = false;
      return;
    }
    if (pending_.size() < kFrameHeader) return;
    first_ = false;
    held.assign(pending_.begin() + 16, pending_.end());
    pending_.clear();
    header_left_ = 5;
    chunk = held;
  } else if (header_left_ < 0 && content_left_ == 0 && padding_left_ == 0) {
    // Between frames after a final one: a chunk is framed only when it starts with the UUID.
    if (chunk.size() >= kFrameHeader && std::equal(user_.begin(), user_.end(), chunk.begin())) {
      chunk = chunk.subspan(16);
      header_left_ = 5;
    } else {
      in_out.insert(in_out.end(), chunk.begin(), chunk.end());
      return;
    }
  }
  size_t at = 0;
  while (at < chunk.size()) {
    if (header_left_ > 0) {
      header_[5 - header_left_] = chunk[at++];
      if (--header_left_ == 0) {
        command_ = header_[0];
        content_left_ = wire::get16(&header_[1]);
        padding_left_ = wire::get16(&header_[3]);
        header_left_ = -1;
        if (content_left_ + padding_left_ > kBuffer) {
          failed_ = true;
          return;
        }
      }
      continue;
    }
    if (content_left_ > 0) {
      const size_t n = std::min(content_left_, chunk.size() - at);
      in_out.insert(in_out.end(), chunk.begin() + long(at), chunk.begin() + long(at + n));
      content_left_ -= n;
      at += n;
      continue;
    }
    if (padding_left_ > 0) {
      const size_t n = std::min(padding_left_, chunk.size() - at);
      padding_left_ -= n;
      at += n;
      continue;
    }
    // A block ended.
    if (command_ == kContinue) {
      header_left_ = 5;
      continue;
    }
    // End or Direct: the rest of the chunk is the inner stream as it is.
    in_out.insert(in_out.end(), chunk.begin() + long(at), chunk.end());
    at = chunk.size();
  }
  const bool block_open = header_left_ > 0 || content_left_ > 0 || padding_left_ > 0;
  if (!block_open && header_left_ < 0 && command_ == kContinue) header_left_ = 5;  // the next header follows
  if (block_open || command_ == kContinue) {
    within_padding_ = true;
  } else {
    within_padding_ = false;
    header_left_ = -1;
    if (command_ == kDirect) direct_ = true;
  }
}

}  // namespace proxy::vision

#pragma once
// One session's transport keys, as the handshake left them: the send counter, the receive
// window and the age that decides when the session must be renewed or refused.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "crypto.h"
#include "replay.h"

namespace wg {

struct Keypair {
  crypto::Key send{};
  crypto::Key receive{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  bool initiator = false;
  int64_t created = 0;  // monotonic ns
  std::atomic<uint64_t> sendCounter{0};

  std::mutex replayMu;  // the two socket threads may deliver for the same session
  ReplayWindow replay;

  ~Keypair() {
    crypto::wipe(send.data(), send.size());
    crypto::wipe(receive.data(), receive.size());
  }
};

}  // namespace wg

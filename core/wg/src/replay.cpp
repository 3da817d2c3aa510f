#include "replay.h"

namespace wg {

bool ReplayWindow::check(uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (!any_ || counter > newest_) return true;
  if (newest_ - counter > kWindow) return false;
  return !(bits_[(counter / 64) % kWords] & (uint64_t(1) << (counter % 64)));
}

bool ReplayWindow::accept(uint64_t counter) {
  if (!check(counter)) return false;
  if (!any_ || counter > newest_) {
    uint64_t from = any_ ? newest_ / 64 : 0;
    uint64_t to = counter / 64;
    if (!any_) {
      for (auto& w : bits_) w = 0;
    } else {
      // Clear the words the window slides over; after a jump of the whole ring, all of them.
      uint64_t steps = to - from;
      if (steps > kWords) steps = kWords;
      for (uint64_t i = 1; i <= steps; ++i) bits_[(from + i) % kWords] = 0;
    }
    newest_ = counter;
    any_ = true;
  }
  bits_[(counter / 64) % kWords] |= uint64_t(1) << (counter % 64);
  return true;
}

void ReplayWindow::reset() {
  newest_ = 0;
  any_ = false;
  for (auto& w : bits_) w = 0;
}

}  // namespace wg

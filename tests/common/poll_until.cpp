/*
 * The condition is tried before the deadline check, so it runs at least once even with a zero
 * limit, with 5 ms sleeps between tries.
 */
#include "poll_until.hpp"

#include <thread>

namespace quillfen::common::test {

bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace quillfen::common::test

/*
 * Draws a random starting branch for each Selector look.
 */
#include "support/selector.hpp"

#include <random>

namespace quillfen::support {

std::size_t draw_start(std::size_t count) {
  // Each thread seeds its own generator once, so draws share no state between threads.
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

}  // namespace quillfen::support

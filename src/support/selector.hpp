#pragma once
/// Waiting on several sources at once without losing anything.
///
/// A selection runs over a fixed list of branches in a fixed cyclic order. Each look takes the
/// set of branches that are ready now, found without waiting, and picks the first of them in
/// cyclic order from a start drawn at random, so that no branch starves another. When none is
/// ready, the caller waits with wait_any() on the waits of the branches that take part and
/// then looks again:
///
///   for (;;) {
///     if (auto b = selector.choose(ready_now())) { take(*b); continue; }
///     co_await support::wait_any(waits_of_enabled_branches());   // wait_any.hpp
///   }
///
/// A losing branch keeps its data because a wait takes nothing off its source: it only tells
/// that the source may have become ready (a descriptor's readiness, a timer, a Pending result
/// that an operation under way keeps for itself). The first wait to complete ends wait_any;
/// the others are cancelled, read that as a value and end. The branch is then taken by an
/// operation that does not wait, so a branch found ready but not taken is found again by the
/// next look.

#include <bitset>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

namespace quillfen::support {

/// A start from 0 to `count` - 1, from a generator of the calling thread.
std::size_t draw_start(std::size_t count);

/// The choice among `N` branches in their fixed cyclic order.
template <std::size_t N>
class Selector {
 public:
  using Set = std::bitset<N>;
  /// `draw` yields the starting branch of each look, 0 to N - 1.
  explicit Selector(std::function<std::size_t()> draw = [] { return draw_start(N); })
      : draw_(std::move(draw)) {}

  /// The first branch of `ready` in cyclic order from a newly drawn start; none when no
  /// branch is ready (and then nothing is drawn).
  std::optional<std::size_t> choose(const Set& ready) {
    if (ready.none()) return std::nullopt;
    const std::size_t start = draw_() % N;
    for (std::size_t i = 0; i < N; ++i) {
      const std::size_t b = (start + i) % N;
      if (ready[b]) return b;
    }
    return std::nullopt;
  }

 private:
  std::function<std::size_t()> draw_;
};

}  // namespace quillfen::support

#pragma once
// Waiting for a condition that another process makes true, with a limit.

#include <chrono>
#include <functional>

namespace quillfen::common::test {

/// Checks `condition` every few milliseconds until it holds; false at the limit.
bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace quillfen::common::test

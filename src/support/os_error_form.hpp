#pragma once
/// The structured form of a system error in the log and in fatal messages.

#include <string>

namespace quillfen::support {

/// Os { code: N, kind: K, message: "..." }: the number, its kind and its description.
std::string structured_error(int errnum);

}  // namespace quillfen::support

#pragma once
/// Writing whole texts to a descriptor where a failure can only be dropped (log lines, reports).

#include <string_view>

namespace quillfen::support {

/// Writes all of `text` to `fd`, finishing writes that a signal or a full pipe cut short (on a
/// non-blocking descriptor by waiting until it takes more); gives up silently on an error.
void write_whole(int fd, std::string_view text);

}  // namespace quillfen::support

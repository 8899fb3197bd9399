#pragma once
// The shared libraries a program asks the dynamic loader for at its start.

#include <optional>
#include <string>
#include <vector>

namespace quillfen::common::test {

/// The sonames of the NEEDED entries of the ELF file at `path`, in their order, as readelf
/// reads them; none when readelf cannot be run or fails.
std::optional<std::vector<std::string>> needed_libraries(const std::string& path);

}  // namespace quillfen::common::test

#include "settings.hpp"

namespace quillfen::vestrel {

// glibc's getopt would otherwise permute the words and read options after the first operand.
const char option_string[] = "+ajvcf";

}  // namespace quillfen::vestrel

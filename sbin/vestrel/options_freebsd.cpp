/*
 * Lists vestrel's getopt option letters on FreeBSD, without a leading plus.
 */
#include "settings.hpp"

namespace quillfen::vestrel {

const char option_string[] = "ajvcf";

}  // namespace quillfen::vestrel

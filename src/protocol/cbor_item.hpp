#pragma once
/// One CBOR item as the decoder meets it, and the descriptions that its error texts use.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillfen::protocol::cbor {

/// One item after its tags, with a string's contents read and a text string validated.
struct Item {
  enum class Kind {
    unsigned_int,
    negative_int,  // the value is -1 - arg
    text,
    bytes,
    array,
    map,
    boolean,
    null,
    floating,
  };
  Kind kind = Kind::null;
  std::uint64_t arg = 0;  // integer argument, array count
  bool definite = true;   // arrays
  bool flag = false;      // booleans
  double number = 0;      // floats
  std::string contents;   // strings
  std::size_t units = 0;  // nesting units taken by its tags and by itself
};

/// The value in decimal.
std::string decimal(std::uint64_t v);

/// A negative integer beyond 64 bits, which every integer position rejects by type.
bool is_wide_negative(const Item& item);

/// "integer `5`", "string \"id\"", "floating point `1.5`", "map" and so on.
std::string describe(const Item& item);

/// A half-precision float widened to a double.
double half_to_double(std::uint16_t h);

}  // namespace quillfen::protocol::cbor

// The decoder: every form another encoder may write for a Protocol value, and an exact text
// for everything else. Syntax errors name the position counter (payload bytes consumed so
// far); data errors name the item found and what the position expected.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "protocol/byte_vector_kernels.hpp"
#include "protocol/cbor.hpp"
#include "protocol/cbor_item.hpp"
#include "support/utf8.hpp"

namespace quillfen::protocol {
namespace {

using cbor::decimal;
using cbor::describe;
using cbor::half_to_double;
using cbor::is_wide_negative;
using cbor::Item;
using support::utf8_lossy;
using support::utf8_valid_up_to;

// Each array, map or tag holds one unit while it is open, and enter() fails when the count reaches
// zero, so at most 127 units can be open at once; the 128th nested container or tag is rejected
// with "recursion limit exceeded".
constexpr std::size_t nesting_budget = 128;
// 0xff ends an indefinite string, array or map; anywhere else read_simple rejects it as
// "unexpected code".
constexpr std::uint8_t break_byte = 0xff;
// Only this exact byte, untagged and at the user position, means "no user"; user_field checks for
// it before reading any item.
constexpr std::uint8_t null_byte = 0xf6;
// Indexes into variant_names: the Command variant is the one whose payload is a two-element array,
// and the Exit variant carries an integer instead of a byte vector.
constexpr std::size_t command_index = 0;
constexpr std::size_t exit_index = 4;

constexpr const char* expect_identifier = "variant identifier";
constexpr const char* expect_command = "tuple variant Protocol::Command";
constexpr const char* expect_string = "a string";
constexpr const char* expect_sequence = "a sequence";
constexpr const char* expect_u8 = "u8";
constexpr const char* expect_i32 = "i32";

// Views the bytes of a decoded string without copying, for UTF-8 checks and lossy conversion.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Decoder {
 public:
  Decoder(const ByteVectorKernels& kernels, std::span<const std::uint8_t> in)
      : kernels_(kernels), in_(in) {}

  // The whole payload must be one message: once the message is read, any byte left over is an
  // error rather than being ignored.
  Expected<Protocol, DecodeError> run() {
    Protocol message;
    // On failure error_ already holds the full text, set by whichever step failed first.
    if (!message_item(message)) return Unexpected(std::move(error_));
    if (pos_ < in_.size()) {
      // The position moves past the first extra byte before the error is worded, so a 9-byte
      // message followed by one more byte reports "trailing data at offset 10".
      ++pos_;
      syntax("trailing data");
      return Unexpected(std::move(error_));
    }
    return message;
  }

 private:
  // ---- errors: each sets error_ and returns false, so a failing step is `return fail(...)`.

  bool syntax(const char* text) {
    error_.text = text;
    // A failure at the very start, with nothing consumed, carries no offset: an empty payload
    // gives only "EOF while parsing a value".
    if (pos_ != 0) error_.text += " at offset " + decimal(pos_);
    return false;
  }
  bool eof_value() {
    // Running out of input always reports the end of the payload as the offset, whatever point
    // inside the payload the read began at.
    pos_ = in_.size();
    return syntax("EOF while parsing a value");
  }
  bool eof_array() {
    pos_ = in_.size();
    return syntax("EOF while parsing an array");
  }
  // Data errors describe the item and the expected type and never carry an offset.
  bool data(std::string text) {
    error_.text = std::move(text);
    return false;
  }
  bool invalid_type(const Item& item, const char* expected) {
    return data("invalid type: " + describe(item) + ", expected " + expected);
  }
  bool invalid_value(const std::string& description, const char* expected) {
    return data("invalid value: " + description + ", expected " + expected);
  }
  bool invalid_command_length(std::size_t found) {
    return data("invalid length " + decimal(found) +
                ", expected tuple variant Protocol::Command with 2 elements");
  }

  // ---- nesting budget

  bool enter() {
    // A failed enter() does not give the unit back, which is harmless because decoding stops at
    // the first error.
    if (--budget_ == 0) return syntax("recursion limit exceeded");
    return true;
  }
  // Gives back the units one finished item took: 1 for a bare container, one more for each tag in
  // front of it.
  void leave(std::size_t units) { budget_ += units; }

  // ---- heads

  bool at_end() const { return pos_ >= in_.size(); }
  std::uint8_t peek() const { return in_[pos_]; }

  bool read_byte(std::uint8_t& b) {
    if (at_end()) return eof_value();
    b = in_[pos_++];
    return true;
  }

  /// The argument of a head whose additional information is 0 to 27.
  bool read_argument(std::uint8_t info, std::uint64_t& arg) {
    // Additional information 24 to 27 means 1, 2, 4 or 8 argument bytes follow, because 1 << (info
    // - 24) gives those counts; callers have already rejected 28 to 31 wherever they would reach
    // here.
    if (info < 24) {
      arg = info;
      return true;
    }
    const std::size_t bytes = std::size_t{1} << (info - 24);
    if (in_.size() - pos_ < bytes) return eof_value();
    arg = 0;
    // The argument bytes are big-endian: the head 0x19 followed by 0x01 0x2c gives 300.
    for (std::size_t i = 0; i < bytes; ++i) arg = (arg << 8) | in_[pos_++];
    return true;
  }

  bool read_string_bytes(std::uint64_t length, bool text, std::string& out) {
    if (text && length > std::numeric_limits<std::uint64_t>::max() - pos_)
      return syntax("length out of range");
    // A declared length longer than the rest of the payload is treated as running out of input, so
    // no string is built from bytes that are not there.
    if (length > in_.size() - pos_) return eof_value();
    out.append(reinterpret_cast<const char*>(in_.data() + pos_), length);
    pos_ += length;
    return true;
  }

  /// Where byte `at` of the text string just read stands in the payload.
  std::size_t payload_position(std::size_t at) const {
    // Of an indefinite string, the last chunk that starts at or before `at` holds it; an empty
    // chunk may start at the same place, but comes before it.
    const auto holder =
        std::find_if(chunks_.rbegin(), chunks_.rend(), [at](const Chunk& c) { return c.at <= at; });
    // No chunk was recorded, so the string was definite and its bytes start at text_pos_; an error
    // at byte 3 of a string whose bytes start at 7 is reported at 10.
    if (holder == chunks_.rend()) return text_pos_ + at;
    // For example, with chunks {0, 10} and {3, 20}, string byte 4 lies in the second chunk, one
    // byte in, which gives payload position 21.
    return holder->pos + (at - holder->at);
  }

  /// A definite string, or the chunks of an indefinite one up to its break byte.
  bool read_string(std::uint8_t major, std::uint8_t info, std::string& out) {
    const bool text = major == 3;
    // The chunk table belongs to the string being read now, so entries left from an earlier string
    // must not be used to place an error.
    chunks_.clear();
    if (info != 31) {
      std::uint64_t length = 0;
      if (!read_argument(info, length)) return false;
      text_pos_ = pos_;
      return read_string_bytes(length, text, out);
    }
    for (;;) {
      std::uint8_t b = 0;
      if (!read_byte(b)) return false;
      if (b == break_byte) return true;
      // Every chunk of an indefinite string must be a definite string of the same major type; a
      // nested indefinite chunk (info 31) is caught by the >= 28 test.
      if ((b >> 5) != major || (b & 31) >= 28) return syntax("unexpected code");
      std::uint64_t length = 0;
      if (!read_argument(b & 31, length)) return false;
      // Only text strings record their chunks, because only text is checked for UTF-8 and needs an
      // error position.
      if (text) chunks_.push_back({out.size(), pos_});
      if (!read_string_bytes(length, text, out)) return false;
    }
  }

  /// Reads one item, skipping its tags. Tags, arrays and maps take a nesting unit each, which
  /// the caller gives back (leave(item.units)) once the item is finished.
  bool read_item(Item& item) {
    // units counts the tags and the container this item opens; the caller hands that count to
    // leave() once the item is finished.
    item.units = 0;
    for (;;) {
      std::uint8_t b = 0;
      if (!read_byte(b)) return false;
      const std::uint8_t major = b >> 5;
      const std::uint8_t info = b & 31;
      switch (major) {
        case 0:
        case 1:
          if (info >= 28) return syntax("unassigned type");
          item.kind = major == 0 ? Item::Kind::unsigned_int : Item::Kind::negative_int;
          return read_argument(info, item.arg);
        case 2:
        case 3: {
          if (info >= 28 && info != 31) return syntax("unassigned type");
          item.kind = major == 2 ? Item::Kind::bytes : Item::Kind::text;
          if (!read_string(major, info, item.contents)) return false;
          if (major == 3) {
            // UTF-8 is checked on the whole joined text, so a character split across two chunks of
            // an indefinite string is accepted; the error offset is the payload position of the
            // first bad byte.
            const std::size_t valid = utf8_valid_up_to(as_bytes(item.contents));
            if (valid != item.contents.size()) {
              pos_ = payload_position(valid);
              return syntax("invalid UTF-8");
            }
          }
          return true;
        }
        case 4:
        case 5:
          if (info >= 28 && info != 31) return syntax("unassigned type");
          item.kind = major == 4 ? Item::Kind::array : Item::Kind::map;
          // arg stays unset for an indefinite array or map, so callers must look at definite
          // before using it.
          item.definite = info != 31;
          if (item.definite && !read_argument(info, item.arg)) return false;
          ++item.units;
          return enter();
        case 6: {
          if (info >= 28) return syntax("unassigned type");
          std::uint64_t tag = 0;
          if (!read_argument(info, tag)) return false;
          ++item.units;
          if (!enter()) return false;
          // A tag is read and then dropped: the loop goes on to the item it tags, which is what
          // the caller sees.
          continue;
        }
        default:
          return read_simple(b, item);
      }
    }
  }

  bool read_simple(std::uint8_t b, Item& item) {
    switch (b) {
      case 0xf4:
      case 0xf5:
        item.kind = Item::Kind::boolean;
        item.flag = b == 0xf5;
        return true;
      case 0xf6:
      case 0xf7:
        // Both null (0xf6) and undefined (0xf7) come back as the null kind; user_field reads only
        // the raw 0xf6 byte as no user.
        item.kind = Item::Kind::null;
        return true;
      case 0xf9:
      case 0xfa:
      case 0xfb: {
        std::uint64_t bits = 0;
        // 0xf9, 0xfa and 0xfb have additional information 25, 26 and 27, so read_argument takes
        // the 2, 4 or 8 bytes of a half, single or double float.
        if (!read_argument(b & 31, bits)) return false;
        item.kind = Item::Kind::floating;
        if (b == 0xf9) {
          item.number = half_to_double(static_cast<std::uint16_t>(bits));
        } else if (b == 0xfa) {
          item.number = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        } else {
          item.number = std::bit_cast<double>(bits);
        }
        return true;
      }
      case break_byte:
        return syntax("unexpected code");
      default:
        // Every other simple value, including the one-byte form 0xf8, is rejected as "unassigned
        // type".
        return syntax("unassigned type");
    }
  }

  // ---- the message and its forms

  bool message_item(Protocol& message) {
    if (at_end()) return eof_value();
    const std::uint8_t first = peek();
    // The preferred form is a one-entry map, {name: payload}. Any other map head, such as 0xa2,
    // falls through to the identifier path below and is rejected there as an invalid type.
    if (first == 0xa1) {
      ++pos_;
      std::size_t index = 0;
      if (!enter() || !identifier(index) || !map_payload(index, message)) return false;
      leave(1);
      return true;
    }
    // 0x80 to 0x9b are definite array heads, [identifier, fields...], with lengths up to 0x9b's
    // 8-byte count.
    if (first >= 0x80 && first <= 0x9b) return definite_array_form(message);
    if (first == 0x9f) return indefinite_array_form(message);
    if (first >= 0x9c && first <= 0x9e) {
      ++pos_;
      return syntax("unassigned type");
    }
    // Whatever is left must be a bare identifier, which would be a unit variant; since every
    // variant carries a payload, a valid name is still rejected, worded by whether that variant is
    // the tuple or a newtype.
    std::size_t index = 0;
    if (!identifier(index)) return false;
    return data(std::string("invalid type: unit variant, expected ") +
                (index == command_index ? "tuple variant" : "newtype variant"));
  }

  bool definite_array_form(Protocol& message) {
    std::uint64_t count = 0;
    ++pos_;
    // The head byte is re-read from in_[pos_ - 1] to get its additional information after pos_ has
    // moved past it.
    if (!read_argument(in_[pos_ - 1] & 31, count) || !enter()) return false;
    if (count == 0) return syntax("array too short");
    std::size_t index = 0;
    if (!identifier(index)) return false;
    // The identifier takes one element, so left counts the payload elements: a head of 0x83
    // holding a Command leaves 2 for its fields.
    std::uint64_t left = count - 1;
    if (index == command_index) {
      Command command;
      // In the flat array form, Command's two fields follow the identifier directly, so an array
      // of one or two elements is reported as an invalid Command length of 0 or 1.
      if (left == 0) return invalid_command_length(0);
      if (!string_field(command.command)) return false;
      if (--left == 0) return invalid_command_length(1);
      if (!user_field(command.user)) return false;
      --left;
      message = std::move(command);
    } else {
      if (left == 0) return syntax("array too short");
      if (!newtype_payload(index, message)) return false;
      --left;
    }
    // Extra elements are not read: the offset given is the position just after the last field
    // used.
    if (left != 0) return syntax("trailing data");
    leave(1);
    return true;
  }

  bool indefinite_array_form(Protocol& message) {
    ++pos_;
    if (!enter()) return false;
    if (at_end()) return eof_array();
    // An empty indefinite array is too short, just as a definite array of length 0 is.
    if (peek() == break_byte) return syntax("array too short");
    std::size_t index = 0;
    if (!identifier(index)) return false;
    if (index == command_index) {
      Command command;
      if (!indefinite_command_fields(command)) return false;
      message = std::move(command);
    } else {
      if (at_end()) return eof_array();
      if (peek() == break_byte) return syntax("array too short");
      if (!newtype_payload(index, message)) return false;
    }
    if (!indefinite_array_end()) return false;
    leave(1);
    return true;
  }

  /// The two fields of a Command inside an indefinite array, without the final break.
  bool indefinite_command_fields(Command& command) {
    for (std::size_t field = 0; field < 2; ++field) {
      if (at_end()) return eof_array();
      // The break byte is left in place here: field is the number of fields already read, and it
      // becomes the reported invalid length.
      if (peek() == break_byte) return invalid_command_length(field);
      if (!(field == 0 ? string_field(command.command) : user_field(command.user))) return false;
    }
    return true;
  }

  bool indefinite_array_end() {
    if (at_end()) return eof_array();
    // Anything other than a break after the payload is consumed before the error, so the offset
    // points just past that byte.
    if (in_[pos_++] != break_byte) return syntax("trailing data");
    return true;
  }

  /// Map form: the payload item of the variant.
  bool map_payload(std::size_t index, Protocol& message) {
    if (index != command_index) return newtype_payload(index, message);
    Item item;
    if (!read_item(item)) return false;
    // Tags in front of the array were skipped by read_item, so a tagged array is accepted here.
    if (item.kind != Item::Kind::array) return invalid_type(item, expect_command);
    Command command;
    if (item.definite) {
      if (item.arg == 0) return invalid_command_length(0);
      if (!string_field(command.command)) return false;
      if (item.arg == 1) return invalid_command_length(1);
      if (!user_field(command.user)) return false;
      // A definite payload array longer than 2 is rejected without reading its extra elements.
      if (item.arg > 2) return syntax("trailing data");
    } else {
      if (!indefinite_command_fields(command) || !indefinite_array_end()) return false;
    }
    // Gives back the array's unit and its tag units, which were kept open while the fields were
    // read.
    leave(item.units);
    message = std::move(command);
    return true;
  }

  bool newtype_payload(std::size_t index, Protocol& message) {
    if (index == exit_index) {
      std::int32_t code = 0;
      if (!exit_code(code)) return false;
      message = Exit{code};
      return true;
    }
    std::vector<std::uint8_t> bytes;
    if (!byte_vector(bytes)) return false;
    // Callers send Command elsewhere, so indexes 1 and 2 are Stdin and Stdout and any other index
    // that reaches here besides 4 becomes Stderr.
    switch (index) {
      case 1:
        message = Stdin{std::move(bytes)};
        break;
      case 2:
        message = Stdout{std::move(bytes)};
        break;
      default:
        message = Stderr{std::move(bytes)};
        break;
    }
    return true;
  }

  // ---- items at their positions

  bool identifier(std::size_t& index) {
    Item item;
    if (!read_item(item)) return false;
    if (item.kind == Item::Kind::unsigned_int) {
      // The wording of this error names five variants, in step with the five names in the
      // unknown-variant text below.
      if (item.arg >= std::size(variant_names)) {
        return invalid_value("integer `" + decimal(item.arg) + "`", "variant index 0 <= i < 5");
      }
      index = item.arg;
    } else if (item.kind == Item::Kind::text || item.kind == Item::Kind::bytes) {
      std::size_t i = 0;
      while (i < std::size(variant_names) && item.contents != variant_names[i]) ++i;
      if (i == std::size(variant_names)) {
        const std::string name =
            item.kind == Item::Kind::text ? item.contents : utf8_lossy(as_bytes(item.contents));
        return data("unknown variant `" + name +
                    "`, expected one of `Command`, `Stdin`, `Stdout`, `Stderr`, `Exit`");
      }
      index = i;
    } else {
      return invalid_type(item, expect_identifier);
    }
    leave(item.units);
    return true;
  }

  bool string_field(std::string& out) {
    Item item;
    if (!read_item(item)) return false;
    // A byte string is accepted as a string only if all of it is valid UTF-8; otherwise the whole
    // item is reported as an invalid byte array, with no offset.
    if (item.kind == Item::Kind::bytes &&
        utf8_valid_up_to(as_bytes(item.contents)) != item.contents.size()) {
      return invalid_value("byte array", expect_string);
    }
    if (item.kind != Item::Kind::text && item.kind != Item::Kind::bytes)
      return invalid_type(item, expect_string);
    leave(item.units);
    out = std::move(item.contents);
    return true;
  }

  /// Only the null byte itself, untagged, means "no user".
  bool user_field(std::optional<std::string>& user) {
    if (!at_end() && peek() == null_byte) {
      ++pos_;
      user.reset();
      return true;
    }
    // Anything other than that bare byte must be a string: a tagged null or an undefined value
    // reaches string_field and is rejected there.
    user.emplace();
    return string_field(*user);
  }

  bool byte_vector(std::vector<std::uint8_t>& out) {
    Item item;
    if (!read_item(item)) return false;
    if (item.kind != Item::Kind::array) return invalid_type(item, expect_sequence);
    if (item.definite) {
      // Every element takes at least one byte: that bounds the allocation.
      const std::size_t room = std::min<std::uint64_t>(item.arg, in_.size() - pos_);
      out.resize(room + decode_store_slack);
      std::uint8_t* o = out.data();
      std::size_t k = 0;
      for (std::uint64_t left = item.arg; left != 0;) {
        // The kernel decodes a leading run of elements and reports how many it took; the element
        // it stopped at, which may be two bytes long, tagged or invalid, is read by byte_element,
        // which accepts any valid form and words the exact error for the rest.
        const std::size_t taken = kernels_.decode_small(in_.data(), in_.size(), pos_, o + k, left);
        k += taken;
        left -= taken;
        if (left == 0) break;
        std::uint8_t b = 0;
        if (!byte_element(b)) return false;
        o[k++] = b;
        --left;
      }
      // Trims the buffer to the elements actually decoded, dropping the unused room and slack.
      out.resize(k);
    } else {
      for (;;) {
        if (at_end()) return eof_array();
        if (peek() == break_byte) {
          ++pos_;
          break;
        }
        std::uint8_t b = 0;
        if (!byte_element(b)) return false;
        out.push_back(b);
      }
    }
    leave(item.units);
    return true;
  }

  bool byte_element(std::uint8_t& out) {
    Item item;
    if (!read_item(item)) return false;
    // The order of checks sets the wording: a wide negative is reported as an invalid type,
    // another negative or an unsigned integer over 255 as an invalid value, anything else as an
    // invalid type.
    if (is_wide_negative(item)) return invalid_type(item, expect_u8);
    if (item.kind == Item::Kind::negative_int) return invalid_value(describe(item), expect_u8);
    if (item.kind != Item::Kind::unsigned_int) return invalid_type(item, expect_u8);
    // 0x18 0x2a gives 42; 0x19 0x01 0x00 gives 256 and is rejected.
    if (item.arg > 255) return invalid_value(describe(item), expect_u8);
    leave(item.units);
    out = static_cast<std::uint8_t>(item.arg);
    return true;
  }

  bool exit_code(std::int32_t& out) {
    Item item;
    if (!read_item(item)) return false;
    if (is_wide_negative(item)) return invalid_type(item, expect_i32);
    if (item.kind != Item::Kind::unsigned_int && item.kind != Item::Kind::negative_int)
      return invalid_type(item, expect_i32);
    constexpr std::uint64_t limit = std::numeric_limits<std::int32_t>::max();
    // A negative item with argument n stands for -1 - n, so the one bound serves both signs:
    // unsigned up to 2147483647 and negative down to -1 - 2147483647 = -2147483648.
    if (item.arg > limit) return invalid_value(describe(item), expect_i32);
    leave(item.units);
    const auto arg = static_cast<std::int64_t>(item.arg);
    // The argument is widened before -1 - arg so the step cannot overflow; 0x20 gives -1.
    out = static_cast<std::int32_t>(item.kind == Item::Kind::unsigned_int ? arg : -1 - arg);
    return true;
  }

  /// A chunk of an indefinite text string: where its bytes start in the string and in the
  /// payload, so that an error inside the string can name its place in the payload.
  struct Chunk {
    // Offset of the chunk's first byte within the joined string.
    std::size_t at;
    // Payload position of that same byte.
    std::size_t pos;
  };

  const ByteVectorKernels& kernels_;
  std::span<const std::uint8_t> in_;
  std::size_t text_pos_ = 0;  // where the bytes of a definite text string start
  std::vector<Chunk> chunks_;
  // Payload bytes consumed so far; every syntax error names this value as its offset.
  std::size_t pos_ = 0;
  std::size_t budget_ = nesting_budget;
  // Holds the text of the first failure; run() moves it into the result.
  DecodeError error_;
};

}  // namespace

Expected<Protocol, DecodeError> protocol_from_cbor(std::span<const std::uint8_t> payload) {
  return Decoder(fastest_byte_vector_kernels(), payload).run();
}

// Decodes the same way using the byte-vector kernels chosen by `path` rather than the fastest
// ones.
Expected<Protocol, DecodeError> protocol_from_cbor(std::span<const std::uint8_t> payload,
                                                   CodecPath path) {
  return Decoder(byte_vector_kernels(path), payload).run();
}

}  // namespace quillfen::protocol

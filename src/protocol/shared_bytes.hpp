#pragma once
/// An immutable byte buffer that many owners can hold without copying it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quillfen::protocol {

class SharedBytes {
 public:
  SharedBytes() = default;
  /// Takes over a buffer filled by the caller; nobody may write to it afterwards.
  SharedBytes(std::shared_ptr<const std::uint8_t[]> bytes, std::size_t size)
      : bytes_(std::move(bytes)), size_(size) {}

  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }
  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

  /// Compares the contents.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i)
      if (a.bytes_[i] != b.bytes_[i]) return false;
    return true;
  }

 private:
  std::shared_ptr<const std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace quillfen::protocol

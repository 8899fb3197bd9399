#pragma once
/// The memory of one libssh2 session.
///
/// libssh2 allocates a block for every packet it receives and frees it once the packet is
/// read, some 30 KiB at a time. On the workers the session's task moves from thread to thread,
/// so with the C library's allocator those blocks come from one thread's heap and go back to
/// another's, and the heaps keep giving their top back to the system and faulting it in again.
/// Here freed blocks are kept in power-of-two classes and handed out again. The session calls
/// these only from its task, one call at a time, so nothing here locks.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace quillfen::client_modules::backends::ssh {

class PacketMemory {
 public:
  PacketMemory() = default;
  PacketMemory(const PacketMemory&) = delete;
  PacketMemory& operator=(const PacketMemory&) = delete;
  ~PacketMemory() {
    for (auto& blocks : free_) {
      for (void* block : blocks) std::free(block);
    }
  }

  // The session's allocation functions; `abstract` points at the session's abstract pointer,
  // which is this object.
  static void* allocate(std::size_t count, void** abstract) { return self(abstract).take(count); }
  static void release(void* ptr, void** abstract) { self(abstract).give(ptr); }
  static void* reallocate(void* ptr, std::size_t count, void** abstract) {
    PacketMemory& memory = self(abstract);
    if (ptr == nullptr) return memory.take(count);
    const std::size_t capacity = header_of(ptr)->capacity;
    if (count <= capacity && count > 0) return ptr;
    void* moved = memory.take(count);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, ptr, std::min(capacity, count));
    memory.give(ptr);
    return moved;
  }

 private:
  // In front of every block, so that a freed block tells its class. Aligned as malloc aligns.
  struct alignas(alignof(std::max_align_t)) Header {
    std::size_t size_class;
    std::size_t capacity;
  };
  static constexpr std::size_t smallest = 64;
  static constexpr std::size_t classes = 13;  // 64 bytes to 256 KiB
  static constexpr std::size_t unpooled = classes;
  // What the cache keeps at most, beyond the blocks in use.
  static constexpr std::size_t cached_bytes_limit = 8u << 20;

  static PacketMemory& self(void** abstract) { return *static_cast<PacketMemory*>(*abstract); }
  static Header* header_of(void* ptr) { return static_cast<Header*>(ptr) - 1; }
  static std::size_t class_of(std::size_t count) {
    if (count > smallest << (classes - 1)) return unpooled;
    return static_cast<std::size_t>(std::bit_width(std::max(count, smallest) - 1)) -
           static_cast<std::size_t>(std::bit_width(smallest - 1));
  }
  static std::size_t capacity_of(std::size_t size_class) { return smallest << size_class; }

  void* take(std::size_t count) {
    const std::size_t size_class = class_of(count);
    if (size_class != unpooled && !free_[size_class].empty()) {
      auto* header = static_cast<Header*>(free_[size_class].back());
      free_[size_class].pop_back();
      cached_ -= header->capacity;
      return header + 1;
    }
    const std::size_t bytes = size_class == unpooled ? count : capacity_of(size_class);
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + bytes));
    if (header == nullptr) return nullptr;
    header->size_class = size_class;
    header->capacity = bytes;
    return header + 1;
  }

  void give(void* ptr) {
    if (ptr == nullptr) return;
    Header* header = header_of(ptr);
    const std::size_t size_class = header->size_class;
    if (size_class == unpooled || cached_ + header->capacity > cached_bytes_limit) {
      std::free(header);
      return;
    }
    try {
      free_[size_class].push_back(header);
      cached_ += header->capacity;
    } catch (const std::bad_alloc&) {
      std::free(header);
    }
  }

  std::array<std::vector<void*>, classes> free_;
  std::size_t cached_ = 0;
};

}  // namespace quillfen::client_modules::backends::ssh

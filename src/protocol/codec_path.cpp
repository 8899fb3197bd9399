// Which byte-vector kernels this processor runs, asked once of the processor itself.

#include "protocol/codec_path.hpp"

#include <array>

#include "protocol/byte_vector_kernels.hpp"

namespace quillfen::protocol {
namespace {

// Up to three paths in the order they are detected, scalar always first, so the last one is the
// fastest.
struct Paths {
  std::array<CodecPath, 3> list{};
  std::size_t count = 0;
};

Paths detect_paths() {
  Paths paths;
  paths.list[paths.count++] = CodecPath::scalar;
#if defined(QUILLFEN_BYTE_VECTOR_X86)
  // Fills the processor data that __builtin_cpu_supports reads, before it is first asked.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt")) {
    paths.list[paths.count++] = CodecPath::ssse3;
    // AVX2 is checked only inside the SSSE3 branch, so the list never holds avx2 without ssse3.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2"))
      paths.list[paths.count++] = CodecPath::avx2;
  }
#endif
  return paths;
}

const Paths& paths() {
  // A function-local static, so detection runs once, on first use, and concurrent first callers
  // wait for it to finish.
  static const Paths detected = detect_paths();
  return detected;
}

bool supported(CodecPath path) {
  for (CodecPath p : supported_codec_paths())
    if (p == path) return true;
  return false;
}

}  // namespace

std::string_view codec_path_name(CodecPath path) {
  switch (path) {
    case CodecPath::scalar:
      return "scalar";
    case CodecPath::ssse3:
      return "ssse3";
    case CodecPath::avx2:
      return "avx2";
  }
  // Reached only for a value outside the enumerators.
  return "scalar";
}

std::span<const CodecPath> supported_codec_paths() {
  const Paths& p = paths();
  return {p.list.data(), p.count};
}

// Never empty, since scalar is always added.
CodecPath fastest_codec_path() { return supported_codec_paths().back(); }

const ByteVectorKernels& byte_vector_kernels(CodecPath path) {
  // A path this processor lacks falls back to the best one below it: avx2 to ssse3 if that is
  // present, otherwise scalar.
  if (!supported(path))
    path = path == CodecPath::avx2 && supported(CodecPath::ssse3) ? CodecPath::ssse3
                                                                  : CodecPath::scalar;
  switch (path) {
    case CodecPath::scalar:
      break;
#if defined(QUILLFEN_BYTE_VECTOR_X86)
    case CodecPath::ssse3:
      return ssse3_byte_vector_kernels;
    case CodecPath::avx2:
      return avx2_byte_vector_kernels;
#else
    // Builds without the x86 kernels have only the scalar ones.
    case CodecPath::ssse3:
    case CodecPath::avx2:
      break;
#endif
  }
  return scalar_byte_vector_kernels;
}

const ByteVectorKernels& fastest_byte_vector_kernels() {
  // The kernels are looked up on the first call and kept as a reference, so later calls skip the
  // lookup.
  static const ByteVectorKernels& fastest = byte_vector_kernels(fastest_codec_path());
  return fastest;
}

}  // namespace quillfen::protocol

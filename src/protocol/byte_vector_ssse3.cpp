// The byte-vector kernels built for SSSE3 and POPCNT (this file's compile options).

#if !defined(__SSSE3__) || !defined(__POPCNT__)
#error "byte_vector_ssse3.cpp must be built with -mssse3 -mpopcnt"
#endif

#include "protocol/byte_vector_kernels.hpp"
#include "protocol/byte_vector_x86.hpp"

namespace quillfen::protocol {

const ByteVectorKernels ssse3_byte_vector_kernels = {count_wide, encode, decode_small};

}  // namespace quillfen::protocol

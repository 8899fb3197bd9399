// The byte-vector kernels built for AVX2, BMI2 and POPCNT (this file's compile options).

#if !defined(__AVX2__) || !defined(__BMI2__) || !defined(__POPCNT__)
#error "byte_vector_avx2.cpp must be built with -mavx2 -mbmi2 -mpopcnt"
#endif

#include "protocol/byte_vector_kernels.hpp"
#include "protocol/byte_vector_x86.hpp"

namespace quillfen::protocol {

const ByteVectorKernels avx2_byte_vector_kernels = {count_wide, encode, decode_small};

}  // namespace quillfen::protocol

// Row operations of the AVX-512 kernel exposed for tests (8 lanes each).
#pragma once

#include <cstdint>

namespace mine512::testing {

void packed_add_avx512(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out);
void packed_mul_avx512(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out);
void packed_square_avx512(const std::uint64_t* a, std::uint64_t* out);

}  // namespace mine512::testing

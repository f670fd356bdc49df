// Row operations of the AVX2 kernel exposed for tests (4 lanes each).
#pragma once

#include <cstdint>

namespace mine256::testing {

void packed_add_avx2(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out);
void packed_mul_avx2(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out);
void packed_square_avx2(const std::uint64_t* a, std::uint64_t* out);

}  // namespace mine256::testing

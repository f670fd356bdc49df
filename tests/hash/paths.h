// The two vector paths behind one table so that every kernel test runs on
// both; a path the processor lacks is skipped, never failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "mine256/mine256.h"
#include "mine256/mine256_testing.h"
#include "mine512/mine512.h"
#include "mine512/mine512_testing.h"

namespace hashtest {

// One vector path as a table of function pointers, plus its lane count and CPU check, so the
// parameterised tests drive either path the same way. lanes is the number of states packed per
// call. permute works in place on 12 * lanes element-major words.
struct Path {
    std::string name;
    int lanes;
    bool (*supported)();
    void (*permute)(std::uint64_t*);
    void (*mine_batch)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, const std::uint64_t*,
                       std::uint64_t, std::uint64_t, const zvv::BatchHooks&);
    void (*bench_loop)(const std::uint8_t*, const std::uint8_t*, const std::uint64_t*, std::uint64_t,
                       std::uint64_t, const zvv::BatchHooks&);
    void (*hash_batch)(const std::uint64_t*, std::size_t, const std::uint64_t*, std::size_t, std::uint8_t*,
                       std::size_t);
    // Writes the 12 output elements of the zero-state permutation; tests compare them raw.
    void (*p3_zero)(std::uint64_t*);
    // Row operations act on lanes words per argument: out[j] is a[j] combined with b[j] (or a[j]
    // squared), with one lane per word.
    void (*packed_add)(const std::uint64_t*, const std::uint64_t*, std::uint64_t*);
    void (*packed_mul)(const std::uint64_t*, const std::uint64_t*, std::uint64_t*);
    void (*packed_square)(const std::uint64_t*, std::uint64_t*);
};

// Keeps test names and failure messages readable.
inline void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }

// __builtin_cpu_supports is a GCC/Clang builtin. The AVX-512 path requires the F, DQ, BW and VL
// subsets together, and missing any one of them counts as unsupported.
inline bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }
inline bool cpu_has_avx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}

// C++17 inline variables give one object across every translation unit that includes this header,
// so every test file shares the same two tables.
inline const Path AVX2_PATH{"avx2",
                            4,
                            cpu_has_avx2,
                            mine256::permute_avx2,
                            mine256::mine_batch_avx2,
                            mine256::bench_loop_avx2,
                            mine256::hash_batch_avx2,
                            mine256::p3_zero_avx2,
                            mine256::testing::packed_add_avx2,
                            mine256::testing::packed_mul_avx2,
                            mine256::testing::packed_square_avx2};

inline const Path AVX512_PATH{"avx512",
                              8,
                              cpu_has_avx512,
                              mine512::permute_avx512,
                              mine512::mine_batch_avx512,
                              mine512::bench_loop_avx512,
                              mine512::hash_batch_avx512,
                              mine512::p3_zero_avx512,
                              mine512::testing::packed_add_avx512,
                              mine512::testing::packed_mul_avx512,
                              mine512::testing::packed_square_avx512};

// GTEST_SKIP returns only from the enclosing function, so this must sit directly in a test body
// and not in a helper. The do/while(0) wrapper makes it a single statement.
#define SKIP_IF_UNSUPPORTED(path)                                                      \
    do {                                                                               \
        if (!(path).supported()) GTEST_SKIP() << "CPU lacks the " << (path).name << " path"; \
    } while (0)

}  // namespace hashtest

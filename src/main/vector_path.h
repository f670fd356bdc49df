// Processor features, the choice of the vector path, and the one dispatcher to the kernels.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "zvv/sponge.h"

namespace vzo {

enum class VectorPath { Avx512, Avx2 };
enum class ForcePath { None, Avx2, Avx512 };

std::string_view path_name(VectorPath path);  // "AVX-512" / "AVX2"
std::size_t path_lanes(VectorPath path);      // 8 / 4

struct CpuFeatures {
    bool avx2 = false;
    bool avx512f = false;
    bool avx512dq = false;
    bool avx512bw = false;
    bool avx512vl = false;
    bool avx512_usable() const { return avx512f && avx512dq && avx512bw && avx512vl; }
};

// The features from raw CPUID / XGETBV words: a feature counts only when the OS saves its
// register state (OSXSAVE, XCR0 bits 1-2 for AVX2, plus bits 5-7 for AVX-512).
CpuFeatures features_from_cpuid(std::uint32_t max_leaf, std::uint32_t leaf1_ecx, std::uint32_t leaf7_ebx,
                                std::uint64_t xcr0);

// CPUID leaves 1 and 7 with XGETBV; read once per process.
const CpuFeatures& cpu_features();

struct PathChoice {
    VectorPath path;
    std::string text;  // the text of the "path:" line
};
// A refusal carries its text (without the "CPU seen:" line).
tl::expected<PathChoice, std::string> choose_vector_path(ForcePath force, const CpuFeatures& features);

// Dispatch by path. The kernels see the flags and counters only through plain callbacks.
void mine_batch(bool use_avx2, const std::uint8_t* header32, const std::uint8_t* nonce_head32,
                const std::uint8_t* nonce_middle24, const zvv::Midstate& midstate, std::uint64_t start,
                std::uint64_t target_hi, const std::atomic<bool>& stop, std::atomic<std::uint64_t>& hash_counter,
                std::vector<std::uint64_t>& found);
void bench_loop(bool use_avx2, const std::uint8_t* header32, const std::uint8_t* nonce_head32,
                const zvv::Midstate& midstate, std::uint64_t start, std::uint64_t target_hi,
                const std::atomic<bool>& stop, std::atomic<std::uint64_t>& hashes,
                std::atomic<std::uint64_t>& candidates);
void hash_batch(VectorPath path, const std::vector<zvv::Midstate>& midstates, const std::vector<zvv::TailBlock>& tails,
                std::vector<std::array<std::uint8_t, 64>>& out);
std::array<std::uint64_t, 12> p3_zero(VectorPath path);

}  // namespace vzo

// AVX-512 path: the mining batch, bench loop, batch hash and zero-state
// check around the 8-lane permutation, which lives in its own unit
// (permute512.cpp) so that it is compiled with AVX-512 F alone.
//
// This file is compiled with AVX-512 flags: it must not include any header
// that could emit inline/template code the linker might share with generic
// code.

#include "mine512/mine512.h"

#include <cstddef>
#include <cstdint>

#include "mine512/mine512_testing.h"
#include "mine512/permute_rows.h"
#include "mine512/row_ops.h"
#include "zvv/constants.h"
#include "zvv/kernel_abi.h"
#include "zvv/sponge_c.h"

namespace mine512 {
namespace {

constexpr int L = LANES_AVX512;
constexpr const char* UNIT = "src/mine512";

// Adds 1 to rows 0 and 1 (the padded final block).
ZI void absorb_pad(std::uint64_t* state) {
    for (int i = 0; i < 2; ++i) {
        _mm512_store_si512(state + L * i, add(_mm512_load_si512(state + L * i), bcast(1)));
    }
}

// The packed operations the shared driver runs on.
struct Ops {
    using V = mine512::V;
    static constexpr int L = mine512::L;
    static constexpr const char* UNIT = mine512::UNIT;

    static ZI V bcast(std::uint64_t v) { return mine512::bcast(v); }
    static ZI V add_one(V x) { return add(x, mine512::bcast(1)); }
    template <int N>
    static ZI void permute_rows(V* x) {
        static_assert(N == 2, "the permutation unit exports two states side by side");
        permute_rows_2(x);
    }
    static ZI void permute_state(std::uint64_t* state) { permute_avx512(state); }
    static ZI void absorb_pad(std::uint64_t* state) { mine512::absorb_pad(state); }

    struct Batch {
        V target;
        V bswap;
        V lane_index;
        V mid6;
        V mid7;
        V low32;

        ZI Batch(const std::uint64_t* midstate12, std::uint64_t target_hi)
            : target(mine512::bcast(target_hi)),
              bswap(_mm512_set_epi64(0x08090A0B0C0D0E0FLL, 0x0001020304050607LL, 0x08090A0B0C0D0E0FLL,
                                     0x0001020304050607LL, 0x08090A0B0C0D0E0FLL, 0x0001020304050607LL,
                                     0x08090A0B0C0D0E0FLL, 0x0001020304050607LL)),
              lane_index(_mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7)),
              mid6(mine512::bcast(midstate12[6])),
              mid7(mine512::bcast(midstate12[7])),
              low32(mine512::bcast(0xFFFFFFFFULL)) {}

        // Rows 6 and 7: the midstate plus the big-endian counter of each lane.
        ZI void set_counter_rows(V* y, std::uint64_t first) const {
            const V counters = _mm512_add_epi64(mine512::bcast(first), lane_index);
            const V swapped = _mm512_shuffle_epi8(counters, bswap);
            y[6] = add_c(mid6, _mm512_and_si512(swapped, low32));
            y[7] = add_c(mid7, _mm512_srli_epi64(swapped, 32));
        }

        // Lanes whose hash bytes 0-7, read big-endian, are <= target_hi.
        ZI unsigned pass(V row0) const {
            const V key = _mm512_shuffle_epi8(canon(row0), bswap);
            return _mm512_cmple_epu64_mask(key, target);
        }
    };
};

#include "mine_common/kernel_driver.h"

}  // namespace

void mine_batch_avx512(const std::uint8_t* header32, const std::uint8_t* nonce_head32,
                       const std::uint8_t* nonce_middle24, const std::uint64_t* midstate12, std::uint64_t start,
                       std::uint64_t target_hi, const zvv::BatchHooks& hooks) {
    run_batch<Ops, true>(header32, nonce_head32, nonce_middle24, midstate12, start, target_hi, hooks);
}

void bench_loop_avx512(const std::uint8_t* header32, const std::uint8_t* nonce_head32, const std::uint64_t* midstate12,
                       std::uint64_t start, std::uint64_t target_hi, const zvv::BatchHooks& hooks) {
    run_batch<Ops, false>(header32, nonce_head32, nullptr, midstate12, start, target_hi, hooks);
}

void hash_batch_avx512(const std::uint64_t* midstates, std::size_t n_midstates, const std::uint64_t* tails,
                       std::size_t n_tails, std::uint8_t* out, std::size_t n_out) {
    hash_batch<Ops>(midstates, n_midstates, tails, n_tails, out, n_out);
}

void p3_zero_avx512(std::uint64_t* out12) { p3_zero<Ops>(out12); }

namespace testing {

void packed_add_avx512(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out) {
    _mm512_storeu_si512(out, add(_mm512_loadu_si512(a), _mm512_loadu_si512(b)));
}

void packed_mul_avx512(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out) {
    _mm512_storeu_si512(out, mul(_mm512_loadu_si512(a), _mm512_loadu_si512(b)));
}

void packed_square_avx512(const std::uint64_t* a, std::uint64_t* out) {
    _mm512_storeu_si512(out, square(_mm512_loadu_si512(a)));
}

}  // namespace testing

}  // namespace mine512

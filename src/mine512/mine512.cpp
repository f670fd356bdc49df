// AVX-512 kernel: 8 Poseidon2 states side by side, one 512-bit row per element.
//
// Carries, borrows and canonicalisation use unsigned compares into mask
// registers and merge-masked additions. Every operation yields exactly the
// same u64 as the AVX2 kernel does for the same lane inputs.
//
// This file is compiled with AVX-512 flags: it must not include any header
// that could emit inline/template code the linker might share with generic
// code.

#include "mine512/mine512.h"

// GCC 12's AVX-512 headers self-initialise their "undefined" vectors, which
// -Wuninitialized reports at every use; the warning is about the header only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstddef>
#include <cstdint>

#include "mine512/mine512_testing.h"
#include "zvv/constants.h"
#include "zvv/kernel_abi.h"
#include "zvv/sponge_c.h"

#define ZI __attribute__((always_inline)) inline

namespace mine512 {
namespace {

using V = __m512i;
constexpr int L = LANES_AVX512;
constexpr const char* UNIT = "src/mine512";

ZI V bcast(std::uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
ZI V eps() { return bcast(zvv::EPSILON); }

// x + y in the lanes of m, in place. GCC tends to copy the pass-through
// operand of a merge-masked intrinsic into a fresh register first; tying
// input and output in asm keeps the addition in place.
ZI V mask_add_inplace(V x, __mmask8 m, V y) {
    asm("vpaddq %[y], %[x], %[x]%{%[m]%}" : [x] "+v"(x) : [y] "v"(y), [m] "Yk"(m));
    return x;
}

// x >= p wraps to x - p when EPSILON is added, which is then the smaller.
ZI V canon(V x) { return _mm512_min_epu64(x, _mm512_add_epi64(x, eps())); }

// a + c for c < p: one correction on a carry is exact.
ZI V add_c(V a, V c) {
    const V s = _mm512_add_epi64(a, c);
    const __mmask8 carry = _mm512_cmplt_epu64_mask(s, c);
    return mask_add_inplace(s, carry, eps());
}

ZI V add(V a, V b) { return add_c(a, canon(b)); }

ZI V reduce128(V hi, V lo) {
    const V hh = _mm512_srli_epi64(hi, 32);
    const __mmask8 borrow = _mm512_cmplt_epu64_mask(lo, hh);
    V t = _mm512_sub_epi64(lo, hh);
    t = mask_add_inplace(t, borrow, bcast(zvv::GOLDILOCKS_P));
    const V u = _mm512_sub_epi64(_mm512_slli_epi64(hi, 32), _mm512_and_epi32(hi, bcast(0xFFFFFFFFULL)));
    const V r = _mm512_add_epi64(t, u);
    const __mmask8 carry = _mm512_cmplt_epu64_mask(r, u);
    return mask_add_inplace(r, carry, eps());
}

ZI V high_words(V x) { return _mm512_shuffle_epi32(x, static_cast<_MM_PERM_ENUM>(0xF5)); }

// Product from the four 32x32 partial products; ah / bh hold the high words of
// a / b in their low halves (prepared once when b is a constant).
ZI V mul_split(V a, V ah, V b, V bh) {
    const V ll = _mm512_mul_epu32(a, b);
    const V lh = _mm512_mul_epu32(a, bh);
    const V hl = _mm512_mul_epu32(ah, b);
    const V hh = _mm512_mul_epu32(ah, bh);
    const V t0 = _mm512_add_epi64(hl, _mm512_srli_epi64(ll, 32));
    const V t1 = _mm512_add_epi64(lh, _mm512_and_epi32(t0, bcast(0xFFFFFFFFULL)));
    const V hi = _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(t0, 32)), _mm512_srli_epi64(t1, 32));
    const V interleave = _mm512_setr_epi32(0, 16, 2, 18, 4, 20, 6, 22, 8, 24, 10, 26, 12, 28, 14, 30);
    const V lo = _mm512_permutex2var_epi32(ll, interleave, t1);
    return reduce128(hi, lo);
}

ZI V mul(V a, V b) { return mul_split(a, high_words(a), b, high_words(b)); }

// b = a table constant, bh = that constant shifted right by 32: only the low
// 32 bits of each lane enter a partial product, so bh serves as its high words.
ZI V mul_const(V a, std::uint64_t b, std::uint64_t bh) { return mul_split(a, high_words(a), bcast(b), bcast(bh)); }

ZI V square(V a) {
    const V ah = high_words(a);
    const V ll = _mm512_mul_epu32(a, a);
    const V lh = _mm512_mul_epu32(a, ah);
    const V hh = _mm512_mul_epu32(ah, ah);
    const V hi = _mm512_add_epi64(
        hh, _mm512_srli_epi64(_mm512_add_epi64(_mm512_srli_epi64(ll, 33), lh), 31));
    const V lo = _mm512_add_epi64(ll, _mm512_slli_epi64(lh, 33));
    return reduce128(hi, lo);
}

ZI void external_layer(V* x) {
    V y[12];
    #pragma GCC unroll 12
    for (int g = 0; g < 3; ++g) {
        const V x0 = x[4 * g], x1 = x[4 * g + 1], x2 = x[4 * g + 2], x3 = x[4 * g + 3];
        const V t01 = add(x0, x1);
        const V t23 = add(x2, x3);
        const V t0123 = add(t01, t23);
        const V t01123 = add(t0123, x1);
        const V t01233 = add(t0123, x3);
        const V d0 = add(x0, x0);
        const V d2 = add(x2, x2);
        y[4 * g] = add(t01123, t01);
        y[4 * g + 1] = add(t01123, d2);
        y[4 * g + 2] = add(t01233, t23);
        y[4 * g + 3] = add(t01233, d0);
    }
    #pragma GCC unroll 12
    for (int k = 0; k < 4; ++k) {
        const V s = add(add(y[k], y[k + 4]), y[k + 8]);
        const V sc = canon(s);
        x[k] = add_c(y[k], sc);
        x[k + 4] = add_c(y[k + 4], sc);
        x[k + 8] = add_c(y[k + 8], sc);
    }
}

// N independent states, rows of state k at x[12k .. 12k+11]. The full rounds
// have twelve independent rows of work, so the states simply follow each other.
template <int N>
__attribute__((noinline)) void full_rounds(V* x, const std::uint64_t* table) {
    for (int r = 0; r < 4; ++r) {
        const std::uint64_t* rc = table + 12 * r;
        for (int k = 0; k < N; ++k) {
            V* y = x + 12 * k;
            V a[12], b[12];
            #pragma GCC unroll 12
            for (int i = 0; i < 12; ++i) {
                y[i] = add_c(y[i], bcast(rc[i]));
                a[i] = square(y[i]);
            }
            #pragma GCC unroll 12
            for (int i = 0; i < 12; ++i) {
                b[i] = mul(a[i], y[i]);
                a[i] = square(a[i]);
            }
            #pragma GCC unroll 12
            for (int i = 0; i < 12; ++i) {
                y[i] = mul(b[i], a[i]);
            }
            external_layer(y);
        }
    }
}

// The partial rounds are one long dependency chain per state (S-box of row 0,
// then the sum, then the diagonal); N states side by side overlap their chains.
template <int N>
__attribute__((noinline)) void partial_rounds(V* x) {
    std::uint64_t diag_hi[12];
    for (int i = 0; i < 12; ++i) diag_hi[i] = zvv::INTERNAL_DIAGONAL[i] >> 32;
    V x0[N];
    #pragma GCC unroll 4
    for (int k = 0; k < N; ++k) x0[k] = x[12 * k];
    for (int r = 0; r < zvv::PARTIAL_ROUNDS; ++r) {
        V sum[N], x7[N], total[N];
        #pragma GCC unroll 4
        for (int k = 0; k < N; ++k) {
            const V xc = add_c(x0[k], bcast(zvv::PARTIAL_ROUND_CONSTANTS[r]));
            const V x2 = square(xc);
            const V x3 = mul(x2, xc);
            const V x4 = square(x2);
            x7[k] = mul(x3, x4);
        }
        #pragma GCC unroll 4
        for (int k = 0; k < N; ++k) sum[k] = x[12 * k + 1];
        #pragma GCC unroll 12
        for (int i = 2; i < 12; ++i) {
            #pragma GCC unroll 4
            for (int k = 0; k < N; ++k) sum[k] = add(sum[k], x[12 * k + i]);
        }
        #pragma GCC unroll 4
        for (int k = 0; k < N; ++k) total[k] = add(sum[k], x7[k]);
        // Row 0 first: the next round's S-box waits for it, the other rows do not.
        #pragma GCC unroll 4
        for (int k = 0; k < N; ++k) {
            x0[k] = add(total[k], mul_const(x7[k], zvv::INTERNAL_DIAGONAL[0], diag_hi[0]));
        }
        #pragma GCC unroll 12
        for (int i = 1; i < 12; ++i) {
            #pragma GCC unroll 4
            for (int k = 0; k < N; ++k) {
                x[12 * k + i] = add(total[k], mul_const(x[12 * k + i], zvv::INTERNAL_DIAGONAL[i], diag_hi[i]));
            }
        }
    }
    #pragma GCC unroll 4
    for (int k = 0; k < N; ++k) x[12 * k] = x0[k];
}

// Row i (1 to 11) of the internal layer: total + row * diagonal.
ZI void diagonal_row(V* x, int i, V total, const std::uint64_t* diag_hi) {
    x[i] = add(total, mul_const(x[i], zvv::INTERNAL_DIAGONAL[i], diag_hi[i]));
}

// Partial round r of state c up to its total and new row 0 (one dependency
// chain: S-box, sum, total, row 0), woven together with rows 1 to 11 of the
// internal layer of state p (independent products). The chain alone would
// leave the ports idle while it waits on its latencies.
ZI void chain_beside_rows(V* c, V& c0, V& c_total, std::uint64_t rc, V* p, V p_total,
                          const std::uint64_t* diag_hi) {
    const V xc = add_c(c0, bcast(rc));
    const V x2 = square(xc);
    diagonal_row(p, 1, p_total, diag_hi);
    const V x3 = mul(x2, xc);
    diagonal_row(p, 2, p_total, diag_hi);
    const V x4 = square(x2);
    diagonal_row(p, 3, p_total, diag_hi);
    const V x7 = mul(x3, x4);
    diagonal_row(p, 4, p_total, diag_hi);
    V sum = add(c[1], c[2]);
    sum = add(sum, c[3]);
    diagonal_row(p, 5, p_total, diag_hi);
    sum = add(sum, c[4]);
    sum = add(sum, c[5]);
    diagonal_row(p, 6, p_total, diag_hi);
    sum = add(sum, c[6]);
    sum = add(sum, c[7]);
    diagonal_row(p, 7, p_total, diag_hi);
    sum = add(sum, c[8]);
    sum = add(sum, c[9]);
    diagonal_row(p, 8, p_total, diag_hi);
    sum = add(sum, c[10]);
    sum = add(sum, c[11]);
    diagonal_row(p, 9, p_total, diag_hi);
    c_total = add(sum, x7);
    c0 = add(c_total, mul_const(x7, zvv::INTERNAL_DIAGONAL[0], diag_hi[0]));
    diagonal_row(p, 10, p_total, diag_hi);
    diagonal_row(p, 11, p_total, diag_hi);
}

// The 22 partial rounds of two states (rows at x and x + 12), pipelined half
// a round apart: the chain of one state runs beside the diagonal rows of the
// other.
__attribute__((noinline)) void partial_rounds_2(V* x) {
    std::uint64_t diag_hi[12];
    for (int i = 0; i < 12; ++i) diag_hi[i] = zvv::INTERNAL_DIAGONAL[i] >> 32;
    V* const a = x;
    V* const b = x + 12;
    V a0 = a[0], b0 = b[0];
    V a_total, b_total;
    {
        // Round 0 of a has no rows of b beside it: b has not started.
        const V xc = add_c(a0, bcast(zvv::PARTIAL_ROUND_CONSTANTS[0]));
        const V x2 = square(xc);
        const V x3 = mul(x2, xc);
        const V x4 = square(x2);
        const V x7 = mul(x3, x4);
        V sum = a[1];
        #pragma GCC unroll 12
        for (int i = 2; i < 12; ++i) sum = add(sum, a[i]);
        a_total = add(sum, x7);
        a0 = add(a_total, mul_const(x7, zvv::INTERNAL_DIAGONAL[0], diag_hi[0]));
    }
    for (int r = 0; r < zvv::PARTIAL_ROUNDS; ++r) {
        chain_beside_rows(b, b0, b_total, zvv::PARTIAL_ROUND_CONSTANTS[r], a, a_total, diag_hi);
        if (r + 1 < zvv::PARTIAL_ROUNDS) {
            chain_beside_rows(a, a0, a_total, zvv::PARTIAL_ROUND_CONSTANTS[r + 1], b, b_total, diag_hi);
        }
    }
    #pragma GCC unroll 12
    for (int i = 1; i < 12; ++i) diagonal_row(b, i, b_total, diag_hi);
    a[0] = a0;
    b[0] = b0;
}

template <int N>
ZI void permute_rows(V* x) {
    #pragma GCC unroll 4
    for (int k = 0; k < N; ++k) external_layer(x + 12 * k);
    full_rounds<N>(x, zvv::INITIAL_FULL_ROUND_CONSTANTS);
    if constexpr (N == 2) {
        partial_rounds_2(x);
    } else {
        partial_rounds<N>(x);
    }
    full_rounds<N>(x, zvv::TERMINAL_FULL_ROUND_CONSTANTS);
}

__attribute__((noinline)) void permute_state(std::uint64_t* state) {
    alignas(64) V x[12];
    #pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) {
        x[i] = _mm512_load_si512(state + L * i);
    }
    permute_rows<1>(x);
    #pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) {
        _mm512_store_si512(state + L * i, x[i]);
    }
}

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
    static ZI void permute_rows(V* x) { mine512::permute_rows<N>(x); }
    static ZI void permute_state(std::uint64_t* state) { mine512::permute_state(state); }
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

void permute_avx512(std::uint64_t* state) { permute_state(state); }

void mine_batch_avx512(const std::uint8_t* header32, const std::uint8_t* nonce_head32,
                     const std::uint8_t* nonce_middle24, const std::uint64_t* midstate12, std::uint64_t start,
                     std::uint64_t target_hi, const zvv::BatchHooks& hooks) {
    run_batch<Ops, true>(header32, nonce_head32, nonce_middle24, midstate12, start, target_hi, hooks);
}

void bench_loop_avx512(const std::uint8_t* header32, const std::uint8_t* nonce_head32,
                     const std::uint64_t* midstate12, std::uint64_t start, std::uint64_t target_hi,
                     const zvv::BatchHooks& hooks) {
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

// AVX2 kernel: 4 Poseidon2 states side by side, one 256-bit row per element.
//
// AVX2 only compares 64-bit lanes as signed numbers, so unsigned tests are
// done on "biased" values (v ^ 2^63), whose signed order is the unsigned order
// of v. Biased values live only inside one step; rows between steps are plain.
// Every operation yields exactly the same u64 as the AVX-512 kernel does.
//
// This file is compiled with AVX2 flags: it must not include any header that
// could emit inline/template code the linker might share with generic code.

#include "mine256/mine256.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "mine256/mine256_testing.h"
#include "zvv/constants.h"
#include "zvv/kernel_abi.h"
#include "zvv/sponge_c.h"

#define ZI __attribute__((always_inline)) inline

namespace mine256 {
namespace {

using V = __m256i;
constexpr int L = LANES_AVX2;
constexpr const char* UNIT = "src/mine256";

constexpr std::uint64_t SIGN_BIAS = 0x8000000000000000ULL;
// p - 1 in biased form, read as a signed number.
constexpr std::uint64_t CANON_THRESHOLD = 0x7FFFFFFF00000000ULL;

ZI V bcast(std::uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
ZI V sign_bias() { return bcast(SIGN_BIAS); }
ZI V unbias(V x) { return _mm256_xor_si256(x, sign_bias()); }
ZI V bias(V x) { return _mm256_xor_si256(x, sign_bias()); }

// All-ones lanes -> EPSILON, zero lanes -> 0.
ZI V narrow(V mask) { return _mm256_blend_epi32(_mm256_setzero_si256(), mask, 0x55); }

// Biased in, biased out: adds EPSILON where x >= p.
ZI V canon_b(V xb) {
    const V ge_p = _mm256_cmpgt_epi64(xb, bcast(CANON_THRESHOLD));
    return _mm256_add_epi64(xb, narrow(ge_p));
}

// a (plain) + b' where b' is already canonical and biased; biased result.
ZI V add_cb(V a, V cb) {
    const V sb = _mm256_add_epi64(a, cb);
    const V carry = _mm256_cmpgt_epi64(cb, sb);
    return _mm256_add_epi64(sb, narrow(carry));
}

// packed_add with a plain right operand; plain result.
ZI V add_pp(V a, V b) { return unbias(add_cb(a, canon_b(bias(b)))); }

// a (plain) + table constant c (< p); biased result.
ZI V add_const_b(V a, std::uint64_t c) { return add_cb(a, bias(bcast(c))); }

// 128-bit (hi, lo) -> biased representative below 2^64.
ZI V reduce128_b(V hi, V lo) {
    const V lob = bias(lo);
    V tb = _mm256_sub_epi64(lob, _mm256_srli_epi64(hi, 32));
    // Only the high 32-bit half of each comparison is meaningful.
    const V borrow = _mm256_cmpgt_epi32(tb, lob);
    tb = _mm256_sub_epi64(tb, _mm256_srli_epi64(borrow, 32));
    const V hl = _mm256_blend_epi32(hi, _mm256_setzero_si256(), 0xAA);
    const V u = _mm256_sub_epi64(_mm256_slli_epi64(hi, 32), hl);  // hl * EPSILON
    V rb = _mm256_add_epi64(tb, u);
    const V carry = _mm256_cmpgt_epi32(tb, rb);
    return _mm256_add_epi64(rb, _mm256_srli_epi64(carry, 32));
}

// High 32 bits of every lane moved to the low half; a biased input gets its
// bias removed on the way (low halves are the same either way).
template <bool Biased>
ZI V high_words(V x) {
    const V h = _mm256_shuffle_epi32(x, 0xF5);
    if constexpr (Biased) {
        return _mm256_xor_si256(h, _mm256_set1_epi32(static_cast<int>(0x80000000u)));
    } else {
        return h;
    }
}

// Product from the four 32x32 partial products; ah / bh hold the high words of
// a / b in their low halves (prepared once when b is a constant). Biased result.
ZI V mul_split_b(V a, V ah, V b, V bh) {
    const V ll = _mm256_mul_epu32(a, b);
    const V lh = _mm256_mul_epu32(a, bh);
    const V hl = _mm256_mul_epu32(ah, b);
    const V hh = _mm256_mul_epu32(ah, bh);
    const V t0 = _mm256_add_epi64(hl, _mm256_srli_epi64(ll, 32));
    const V t1 = _mm256_add_epi64(lh, _mm256_blend_epi32(t0, _mm256_setzero_si256(), 0xAA));
    const V hi = _mm256_add_epi64(_mm256_add_epi64(hh, _mm256_srli_epi64(t0, 32)), _mm256_srli_epi64(t1, 32));
    const V lo = _mm256_blend_epi32(ll, _mm256_shuffle_epi32(t1, 0xA0), 0xAA);
    return reduce128_b(hi, lo);
}

// Biased result. BA / BB: whether a / b arrive biased.
template <bool BA, bool BB>
ZI V mul_b(V a, V b) {
    return mul_split_b(a, high_words<BA>(a), b, high_words<BB>(b));
}

// b = a table constant, bh = that constant shifted right by 32: only the low
// 32 bits of each lane enter a partial product, so bh serves as its high words.
template <bool BA>
ZI V mul_const_b(V a, std::uint64_t b, std::uint64_t bh) {
    return mul_split_b(a, high_words<BA>(a), bcast(b), bcast(bh));
}

template <bool BA>
ZI V square_b(V a) {
    const V ah = high_words<BA>(a);
    const V ll = _mm256_mul_epu32(a, a);
    const V lh = _mm256_mul_epu32(a, ah);
    const V hh = _mm256_mul_epu32(ah, ah);
    const V hi = _mm256_add_epi64(
        hh, _mm256_srli_epi64(_mm256_add_epi64(_mm256_srli_epi64(ll, 33), lh), 31));
    const V lo = _mm256_add_epi64(ll, _mm256_slli_epi64(lh, 33));
    return reduce128_b(hi, lo);
}

// y (12 plain rows) <- external linear layer of x (12 plain rows).
ZI void external_layer(V* x) {
    V y[12];
    #pragma GCC unroll 12
    for (int g = 0; g < 3; ++g) {
        const V x0 = x[4 * g], x1 = x[4 * g + 1], x2 = x[4 * g + 2], x3 = x[4 * g + 3];
        const V x0c = canon_b(bias(x0));
        const V x1c = canon_b(bias(x1));
        const V x2c = canon_b(bias(x2));
        const V x3c = canon_b(bias(x3));
        const V t01 = add_cb(x0, x1c);
        const V t23 = add_cb(x2, x3c);
        const V t23c = canon_b(t23);
        const V t0123 = unbias(add_cb(unbias(t01), t23c));
        const V t01123 = unbias(add_cb(t0123, x1c));
        const V t01233 = unbias(add_cb(t0123, x3c));
        const V d0 = add_cb(x0, x0c);
        const V d2 = add_cb(x2, x2c);
        y[4 * g] = unbias(add_cb(t01123, canon_b(t01)));
        y[4 * g + 1] = unbias(add_cb(t01123, canon_b(d2)));
        y[4 * g + 2] = unbias(add_cb(t01233, t23c));
        y[4 * g + 3] = unbias(add_cb(t01233, canon_b(d0)));
    }
    #pragma GCC unroll 12
    for (int k = 0; k < 4; ++k) {
        const V s = add_cb(add_pp(y[k], y[k + 4]), canon_b(bias(y[k + 8])));
        const V sc = canon_b(s);
        x[k] = unbias(add_cb(y[k], sc));
        x[k + 4] = unbias(add_cb(y[k + 4], sc));
        x[k + 8] = unbias(add_cb(y[k + 8], sc));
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
            V xb[12], a[12], b[12];
            #pragma GCC unroll 12
            for (int i = 0; i < 12; ++i) {
                xb[i] = add_const_b(y[i], rc[i]);
                a[i] = square_b<true>(xb[i]);
            }
            #pragma GCC unroll 12
            for (int i = 0; i < 12; ++i) {
                b[i] = mul_b<true, true>(a[i], xb[i]);
                a[i] = square_b<true>(a[i]);
            }
            #pragma GCC unroll 12
            for (int i = 0; i < 12; ++i) {
                y[i] = unbias(mul_b<true, true>(b[i], a[i]));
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
            const V xb = add_const_b(x0[k], zvv::PARTIAL_ROUND_CONSTANTS[r]);
            const V x2 = square_b<true>(xb);
            const V x3 = mul_b<true, true>(x2, xb);
            const V x4 = square_b<true>(x2);
            x7[k] = mul_b<true, true>(x3, x4);
        }
        #pragma GCC unroll 4
        for (int k = 0; k < N; ++k) sum[k] = x[12 * k + 1];
        #pragma GCC unroll 12
        for (int i = 2; i < 12; ++i) {
            #pragma GCC unroll 4
            for (int k = 0; k < N; ++k) sum[k] = add_pp(sum[k], x[12 * k + i]);
        }
        #pragma GCC unroll 4
        for (int k = 0; k < N; ++k) total[k] = unbias(add_cb(sum[k], canon_b(x7[k])));
        // Row 0 first: the next round's S-box waits for it, the other rows do not.
        #pragma GCC unroll 4
        for (int k = 0; k < N; ++k) {
            x0[k] = unbias(add_cb(total[k], canon_b(mul_const_b<true>(x7[k], zvv::INTERNAL_DIAGONAL[0], diag_hi[0]))));
        }
        #pragma GCC unroll 12
        for (int i = 1; i < 12; ++i) {
            #pragma GCC unroll 4
            for (int k = 0; k < N; ++k) {
                x[12 * k + i] = unbias(add_cb(
                    total[k], canon_b(mul_const_b<false>(x[12 * k + i], zvv::INTERNAL_DIAGONAL[i], diag_hi[i]))));
            }
        }
    }
    #pragma GCC unroll 4
    for (int k = 0; k < N; ++k) x[12 * k] = x0[k];
}

// Row i (1 to 11) of the internal layer: total + row * diagonal.
ZI void diagonal_row(V* x, int i, V total, const std::uint64_t* diag_hi) {
    x[i] = unbias(add_cb(total, canon_b(mul_const_b<false>(x[i], zvv::INTERNAL_DIAGONAL[i], diag_hi[i]))));
}

// Partial round r of state c up to its total and new row 0 (one dependency
// chain: S-box, sum, total, row 0), woven together with rows 1 to 11 of the
// internal layer of state p (independent products). The chain alone would
// leave the ports idle while it waits on its latencies.
ZI void chain_beside_rows(V* c, V& c0, V& c_total, std::uint64_t rc, V* p, V p_total,
                          const std::uint64_t* diag_hi) {
    const V xb = add_const_b(c0, rc);
    const V x2 = square_b<true>(xb);
    diagonal_row(p, 1, p_total, diag_hi);
    const V x3 = mul_b<true, true>(x2, xb);
    diagonal_row(p, 2, p_total, diag_hi);
    const V x4 = square_b<true>(x2);
    diagonal_row(p, 3, p_total, diag_hi);
    const V x7 = mul_b<true, true>(x3, x4);
    diagonal_row(p, 4, p_total, diag_hi);
    V sum = add_pp(c[1], c[2]);
    sum = add_pp(sum, c[3]);
    diagonal_row(p, 5, p_total, diag_hi);
    sum = add_pp(sum, c[4]);
    sum = add_pp(sum, c[5]);
    diagonal_row(p, 6, p_total, diag_hi);
    sum = add_pp(sum, c[6]);
    sum = add_pp(sum, c[7]);
    diagonal_row(p, 7, p_total, diag_hi);
    sum = add_pp(sum, c[8]);
    sum = add_pp(sum, c[9]);
    diagonal_row(p, 8, p_total, diag_hi);
    sum = add_pp(sum, c[10]);
    sum = add_pp(sum, c[11]);
    diagonal_row(p, 9, p_total, diag_hi);
    c_total = unbias(add_cb(sum, canon_b(x7)));
    c0 = unbias(add_cb(c_total, canon_b(mul_const_b<true>(x7, zvv::INTERNAL_DIAGONAL[0], diag_hi[0]))));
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
        const V xb = add_const_b(a0, zvv::PARTIAL_ROUND_CONSTANTS[0]);
        const V x2 = square_b<true>(xb);
        const V x3 = mul_b<true, true>(x2, xb);
        const V x4 = square_b<true>(x2);
        const V x7 = mul_b<true, true>(x3, x4);
        V sum = a[1];
        #pragma GCC unroll 12
        for (int i = 2; i < 12; ++i) sum = add_pp(sum, a[i]);
        a_total = unbias(add_cb(sum, canon_b(x7)));
        a0 = unbias(add_cb(a_total, canon_b(mul_const_b<true>(x7, zvv::INTERNAL_DIAGONAL[0], diag_hi[0]))));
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

// rows: 12 aligned rows per state, permuted in place.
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
    alignas(32) V x[12];
    #pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) {
        x[i] = _mm256_load_si256(reinterpret_cast<const V*>(state + L * i));
    }
    permute_rows<1>(x);
    #pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) {
        _mm256_store_si256(reinterpret_cast<V*>(state + L * i), x[i]);
    }
}

// Adds 1 to rows 0 and 1 (the padded final block).
ZI void absorb_pad(std::uint64_t* state) {
    for (int i = 0; i < 2; ++i) {
        V* row = reinterpret_cast<V*>(state + L * i);
        _mm256_store_si256(row, add_pp(_mm256_load_si256(row), bcast(1)));
    }
}

// The packed operations the shared driver runs on.
struct Ops {
    using V = mine256::V;
    static constexpr int L = mine256::L;
    static constexpr const char* UNIT = mine256::UNIT;

    static ZI V bcast(std::uint64_t v) { return mine256::bcast(v); }
    static ZI V add_one(V x) { return add_pp(x, mine256::bcast(1)); }
    template <int N>
    static ZI void permute_rows(V* x) { mine256::permute_rows<N>(x); }
    static ZI void permute_state(std::uint64_t* state) { mine256::permute_state(state); }
    static ZI void absorb_pad(std::uint64_t* state) { mine256::absorb_pad(state); }

    struct Batch {
        V target_b;
        V bswap;
        V lane_index;
        const std::uint64_t* midstate12;

        ZI Batch(const std::uint64_t* midstate, std::uint64_t target_hi)
            : target_b(bias(mine256::bcast(target_hi))),
              bswap(_mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                                     7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8)),
              lane_index(_mm256_setr_epi64x(0, 1, 2, 3)),
              midstate12(midstate) {}

        // Rows 6 and 7: the midstate plus the big-endian counter of each lane.
        ZI void set_counter_rows(V* y, std::uint64_t first) const {
            const V counters = _mm256_add_epi64(mine256::bcast(first), lane_index);
            const V swapped = _mm256_shuffle_epi8(counters, bswap);
            // Both words are below 2^32, hence canonical: the addition needs no
            // canonicalisation of the right operand.
            const V low = _mm256_blend_epi32(swapped, _mm256_setzero_si256(), 0xAA);
            const V high = _mm256_srli_epi64(swapped, 32);
            y[6] = unbias(add_cb(mine256::bcast(midstate12[6]), bias(low)));
            y[7] = unbias(add_cb(mine256::bcast(midstate12[7]), bias(high)));
        }

        // Lanes whose hash bytes 0-7, read big-endian, are <= target_hi.
        ZI unsigned pass(V row0) const {
            const V h0 = unbias(canon_b(bias(row0)));
            const V key = _mm256_shuffle_epi8(h0, bswap);
            const V above = _mm256_cmpgt_epi64(bias(key), target_b);
            return ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(above))) & 0xFu;
        }
    };
};

#include "mine_common/kernel_driver.h"

}  // namespace

void permute_avx2(std::uint64_t* state) { permute_state(state); }

void mine_batch_avx2(const std::uint8_t* header32, const std::uint8_t* nonce_head32,
                     const std::uint8_t* nonce_middle24, const std::uint64_t* midstate12, std::uint64_t start,
                     std::uint64_t target_hi, const zvv::BatchHooks& hooks) {
    run_batch<Ops, true>(header32, nonce_head32, nonce_middle24, midstate12, start, target_hi, hooks);
}

void bench_loop_avx2(const std::uint8_t* header32, const std::uint8_t* nonce_head32,
                     const std::uint64_t* midstate12, std::uint64_t start, std::uint64_t target_hi,
                     const zvv::BatchHooks& hooks) {
    run_batch<Ops, false>(header32, nonce_head32, nullptr, midstate12, start, target_hi, hooks);
}

void hash_batch_avx2(const std::uint64_t* midstates, std::size_t n_midstates, const std::uint64_t* tails,
                     std::size_t n_tails, std::uint8_t* out, std::size_t n_out) {
    hash_batch<Ops>(midstates, n_midstates, tails, n_tails, out, n_out);
}

void p3_zero_avx2(std::uint64_t* out12) { p3_zero<Ops>(out12); }

namespace testing {

void packed_add_avx2(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out) {
    const V va = _mm256_loadu_si256(reinterpret_cast<const V*>(a));
    const V vb = _mm256_loadu_si256(reinterpret_cast<const V*>(b));
    _mm256_storeu_si256(reinterpret_cast<V*>(out), add_pp(va, vb));
}

void packed_mul_avx2(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out) {
    const V va = _mm256_loadu_si256(reinterpret_cast<const V*>(a));
    const V vb = _mm256_loadu_si256(reinterpret_cast<const V*>(b));
    _mm256_storeu_si256(reinterpret_cast<V*>(out), unbias(mul_b<false, false>(va, vb)));
}

void packed_square_avx2(const std::uint64_t* a, std::uint64_t* out) {
    const V va = _mm256_loadu_si256(reinterpret_cast<const V*>(a));
    _mm256_storeu_si256(reinterpret_cast<V*>(out), unbias(square_b<false>(va)));
}

}  // namespace testing

}  // namespace mine256

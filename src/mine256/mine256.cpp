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

// Biased result. BA / BB: whether a / b arrive biased.
template <bool BA, bool BB>
ZI V mul_b(V a, V b) {
    const V ah = high_words<BA>(a);
    const V bh = high_words<BB>(b);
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

// Constant addition, x^7 over all rows in three passes, external layer.
__attribute__((noinline)) void full_rounds(V* x, const std::uint64_t* table) {
    for (int r = 0; r < 4; ++r) {
        const std::uint64_t* rc = table + 12 * r;
        V xb[12], a[12], b[12];
        #pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) {
            xb[i] = add_const_b(x[i], rc[i]);
            a[i] = square_b<true>(xb[i]);
        }
        #pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) {
            b[i] = mul_b<true, true>(a[i], xb[i]);
            a[i] = square_b<true>(a[i]);
        }
        #pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) {
            x[i] = unbias(mul_b<true, true>(b[i], a[i]));
        }
        external_layer(x);
    }
}

__attribute__((noinline)) void partial_rounds(V* x) {
    V x0 = x[0];
    for (int r = 0; r < zvv::PARTIAL_ROUNDS; ++r) {
        V sum = x[1];
        #pragma GCC unroll 12
        for (int i = 2; i < 12; ++i) {
            sum = add_pp(sum, x[i]);
        }
        const V xb = add_const_b(x0, zvv::PARTIAL_ROUND_CONSTANTS[r]);
        const V x2 = square_b<true>(xb);
        const V x3 = mul_b<true, true>(x2, xb);
        const V x4 = square_b<true>(x2);
        const V x7 = mul_b<true, true>(x3, x4);
        const V total = unbias(add_cb(sum, canon_b(x7)));
        #pragma GCC unroll 12
        for (int i = 1; i < 12; ++i) {
            x[i] = unbias(add_cb(total, canon_b(mul_b<false, false>(x[i], bcast(zvv::INTERNAL_DIAGONAL[i])))));
        }
        x0 = unbias(add_cb(total, canon_b(mul_b<true, false>(x7, bcast(zvv::INTERNAL_DIAGONAL[0])))));
    }
    x[0] = x0;
}

// rows: 12 aligned rows, permuted in place.
ZI void permute_rows(V* x) {
    external_layer(x);
    full_rounds(x, zvv::INITIAL_FULL_ROUND_CONSTANTS);
    partial_rounds(x);
    full_rounds(x, zvv::TERMINAL_FULL_ROUND_CONSTANTS);
}

__attribute__((noinline)) void permute_state(std::uint64_t* state) {
    alignas(32) V x[12];
    #pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) {
        x[i] = _mm256_load_si256(reinterpret_cast<const V*>(state + L * i));
    }
    permute_rows(x);
    #pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) {
        _mm256_store_si256(reinterpret_cast<V*>(state + L * i), x[i]);
    }
}

// Wrapping sum plus EPSILON on a carry (a single correction).
ZI std::uint64_t add_once(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    return s < b ? s + zvv::EPSILON : s;
}

ZI std::uint64_t to_canonical(std::uint64_t x) { return x >= zvv::GOLDILOCKS_P ? x - zvv::GOLDILOCKS_P : x; }

ZI std::uint64_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[1]) << 8 |
           static_cast<std::uint64_t>(p[2]) << 16 | static_cast<std::uint64_t>(p[3]) << 24;
}

ZI std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

ZI void store_be64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// Adds 1 to rows 0 and 1 (the padded final block).
ZI void absorb_pad(std::uint64_t* state) {
    for (int i = 0; i < 2; ++i) {
        V* row = reinterpret_cast<V*>(state + L * i);
        _mm256_store_si256(row, add_pp(_mm256_load_si256(row), bcast(1)));
    }
}

constexpr std::uint64_t STOP_CHECK_INTERVAL = 256;
constexpr std::uint64_t MINE_BATCH_COUNTERS = 1ULL << 18;

// Shared body of the mining batch (Limited) and the bench loop.
template <bool Limited>
ZI void run_batch(const std::uint8_t* header32, const std::uint8_t* nonce_head32,
                  const std::uint8_t* nonce_middle24, const std::uint64_t* midstate12, std::uint64_t start,
                  std::uint64_t target_hi, const zvv::BatchHooks& hooks) {
    if (hooks.stop_requested(hooks.ctx)) {
        return;
    }
    std::uint8_t preimage[96];
    for (int i = 0; i < 32; ++i) {
        preimage[i] = header32[i];
        preimage[32 + i] = nonce_head32[i];
    }
    for (int i = 0; i < 24; ++i) {
        preimage[64 + i] = nonce_middle24 ? nonce_middle24[i] : 0;
    }
    std::uint64_t base[12];
    for (int i = 0; i < 12; ++i) {
        base[i] = midstate12[i];
    }
    for (int i = 0; i < 6; ++i) {
        base[i] = add_once(midstate12[i], load_le32(preimage + 64 + 4 * i));
    }

    alignas(32) std::uint64_t state[12 * L];
    const V target_b = bias(bcast(target_hi));
    const V bswap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                                     7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    std::uint64_t c = start;
    std::uint64_t steps = 0;
    for (;;) {
        for (int i = 0; i < 12; ++i) {
            if (i == 6 || i == 7) continue;
            _mm256_store_si256(reinterpret_cast<V*>(state + L * i), bcast(base[i]));
        }
        for (int k = 0; k < L; ++k) {
            const std::uint64_t swapped = __builtin_bswap64(c + static_cast<std::uint64_t>(k));
            state[L * 6 + k] = add_once(midstate12[6], swapped & 0xFFFFFFFFULL);
            state[L * 7 + k] = add_once(midstate12[7], swapped >> 32);
        }
        permute_state(state);
        absorb_pad(state);
        permute_state(state);

        // Filter: bytes 0-7 of the hash read big-endian <= target_hi.
        const V h0 = unbias(canon_b(bias(_mm256_load_si256(reinterpret_cast<const V*>(state)))));
        const V key = _mm256_shuffle_epi8(h0, bswap);
        const V above = _mm256_cmpgt_epi64(bias(key), target_b);
        const unsigned pass = ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(above))) & 0xFu;
        if (pass != 0) [[unlikely]] {
            for (int k = 0; k < L; ++k) {
                if (!(pass >> k & 1u)) continue;
                const std::uint64_t counter = c + static_cast<std::uint64_t>(k);
                store_be64(preimage + 88, counter);
                std::uint8_t hash[64];
                zvv::poseidon2_sponge_hash(hash, preimage);
                if (load_be64(hash) <= target_hi) {
                    hooks.found(hooks.ctx, counter);
                }
            }
        }

        ++steps;
        if (steps % STOP_CHECK_INTERVAL == 0) {
            hooks.credit(hooks.ctx, STOP_CHECK_INTERVAL * L);
            if (hooks.stop_requested(hooks.ctx)) {
                return;
            }
            if (Limited && steps * L == MINE_BATCH_COUNTERS) {
                return;
            }
        }
        c += L;
    }
}

}  // namespace

void permute_avx2(std::uint64_t* state) { permute_state(state); }

void mine_batch_avx2(const std::uint8_t* header32, const std::uint8_t* nonce_head32,
                     const std::uint8_t* nonce_middle24, const std::uint64_t* midstate12, std::uint64_t start,
                     std::uint64_t target_hi, const zvv::BatchHooks& hooks) {
    run_batch<true>(header32, nonce_head32, nonce_middle24, midstate12, start, target_hi, hooks);
}

void bench_loop_avx2(const std::uint8_t* header32, const std::uint8_t* nonce_head32,
                     const std::uint64_t* midstate12, std::uint64_t start, std::uint64_t target_hi,
                     const zvv::BatchHooks& hooks) {
    run_batch<false>(header32, nonce_head32, nullptr, midstate12, start, target_hi, hooks);
}

void hash_batch_avx2(const std::uint64_t* midstates, std::size_t n_midstates, const std::uint64_t* tails,
                     std::size_t n_tails, std::uint8_t* out, std::size_t n_out) {
    if (n_midstates != n_tails) {
        zvv::assert_eq_failed(UNIT, "n_midstates == n_tails", n_midstates, n_tails);
    }
    if (n_midstates != n_out) {
        zvv::assert_eq_failed(UNIT, "n_midstates == n_out", n_midstates, n_out);
    }
    const std::size_t n = n_midstates;
    alignas(32) std::uint64_t state[12 * L];
    for (std::size_t d = 0; d < n; d += L) {
        const std::size_t count = n - d < static_cast<std::size_t>(L) ? n - d : static_cast<std::size_t>(L);
        for (int k = 0; k < L; ++k) {
            const std::size_t idx = d + (static_cast<std::size_t>(k) < count ? static_cast<std::size_t>(k) : count - 1);
            const std::uint64_t* m = midstates + 12 * idx;
            const std::uint64_t* t = tails + 8 * idx;
            for (int i = 0; i < 8; ++i) state[L * i + k] = add_once(m[i], t[i]);
            for (int i = 8; i < 12; ++i) state[L * i + k] = m[i];
        }
        permute_state(state);
        absorb_pad(state);
        permute_state(state);
        std::uint64_t h[8][L];
        for (int e = 0; e < 4; ++e) {
            for (int k = 0; k < L; ++k) h[e][k] = to_canonical(state[L * e + k]);
        }
        permute_state(state);
        for (int e = 0; e < 4; ++e) {
            for (int k = 0; k < L; ++k) h[4 + e][k] = to_canonical(state[L * e + k]);
        }
        for (std::size_t k = 0; k < count; ++k) {
            std::uint8_t* o = out + 64 * (d + k);
            for (int e = 0; e < 8; ++e) {
                for (int b = 0; b < 8; ++b) o[8 * e + b] = static_cast<std::uint8_t>(h[e][k] >> (8 * b));
            }
        }
    }
}

void p3_zero_avx2(std::uint64_t* out12) {
    alignas(32) std::uint64_t state[12 * L] = {};
    permute_state(state);
    for (int e = 0; e < 12; ++e) out12[e] = 0;
    for (int e = 0; e < 12; ++e) {
        const std::uint64_t lane0 = to_canonical(state[L * e]);
        for (int k = 1; k < L; ++k) {
            const std::uint64_t v = to_canonical(state[L * e + k]);
            if (v != lane0) {
                zvv::assert_eq_failed(UNIT, "lanes divergentes sur la permutation de zéro", v, lane0);
            }
        }
        out12[e] = lane0;
    }
}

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

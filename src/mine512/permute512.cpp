// The 8-lane permutation. This unit alone is compiled with AVX-512 F and no
// DQ, BW or VL, so the compiler cannot slip an instruction from those sets
// into it (tests/hash/check_f_only.cmake checks the object as well).

#include <cstdint>

#include "mine512/mine512.h"
#include "mine512/permute_rows.h"
#include "mine512/row_ops.h"
#include "zvv/constants.h"

namespace mine512 {
namespace {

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

// The internal diagonal broadcast once per call, with the high word of each
// entry in the low half of its lanes: only the low 32 bits of a lane enter a
// partial product, so a 64-bit shift serves as the high-word shuffle.
struct Diagonal {
    V lo[12];
    V hi[12];
};

ZI void load_diagonal(Diagonal& d) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) {
        d.lo[i] = bcast(zvv::INTERNAL_DIAGONAL[i]);
        d.hi[i] = _mm512_srli_epi64(d.lo[i], 32);
    }
}

ZI V mul_diag(V a, const Diagonal& d, int i) { return mul_split(a, high_words(a), d.lo[i], d.hi[i]); }

// The partial rounds are one long dependency chain per state (S-box of row 0,
// then the sum, then the diagonal); N states side by side overlap their chains.
template <int N>
__attribute__((noinline)) void partial_rounds(V* x) {
    Diagonal d;
    load_diagonal(d);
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
            x0[k] = add(total[k], mul_diag(x7[k], d, 0));
        }
#pragma GCC unroll 12
        for (int i = 1; i < 12; ++i) {
#pragma GCC unroll 4
            for (int k = 0; k < N; ++k) {
                x[12 * k + i] = add(total[k], mul_diag(x[12 * k + i], d, i));
            }
        }
    }
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) x[12 * k] = x0[k];
}

// Row i (1 to 11) of the internal layer: total + row * diagonal.
ZI void diagonal_row(V* x, int i, V total, const Diagonal& d) { x[i] = add(total, mul_diag(x[i], d, i)); }

// Partial round r of state c up to its total and new row 0 (one dependency
// chain: S-box, sum, total, row 0), woven together with rows 1 to 11 of the
// internal layer of state p (independent products). The chain alone would
// leave the ports idle while it waits on its latencies.
ZI void chain_beside_rows(V* c, V& c0, V& c_total, std::uint64_t rc, V* p, V p_total, const Diagonal& d) {
    const V xc = add_c(c0, bcast(rc));
    const V x2 = square(xc);
    diagonal_row(p, 1, p_total, d);
    const V x3 = mul(x2, xc);
    diagonal_row(p, 2, p_total, d);
    const V x4 = square(x2);
    diagonal_row(p, 3, p_total, d);
    const V x7 = mul(x3, x4);
    diagonal_row(p, 4, p_total, d);
    V sum = add(c[1], c[2]);
    sum = add(sum, c[3]);
    diagonal_row(p, 5, p_total, d);
    sum = add(sum, c[4]);
    sum = add(sum, c[5]);
    diagonal_row(p, 6, p_total, d);
    sum = add(sum, c[6]);
    sum = add(sum, c[7]);
    diagonal_row(p, 7, p_total, d);
    sum = add(sum, c[8]);
    sum = add(sum, c[9]);
    diagonal_row(p, 8, p_total, d);
    sum = add(sum, c[10]);
    sum = add(sum, c[11]);
    diagonal_row(p, 9, p_total, d);
    c_total = add(sum, x7);
    c0 = add(c_total, mul_diag(x7, d, 0));
    diagonal_row(p, 10, p_total, d);
    diagonal_row(p, 11, p_total, d);
}

// The 22 partial rounds of two states (rows at x and x + 12), pipelined half
// a round apart: the chain of one state runs beside the diagonal rows of the
// other.
__attribute__((noinline)) void partial_rounds_2(V* x) {
    Diagonal d;
    load_diagonal(d);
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
        a0 = add(a_total, mul_diag(x7, d, 0));
    }
    for (int r = 0; r < zvv::PARTIAL_ROUNDS; ++r) {
        chain_beside_rows(b, b0, b_total, zvv::PARTIAL_ROUND_CONSTANTS[r], a, a_total, d);
        if (r + 1 < zvv::PARTIAL_ROUNDS) {
            chain_beside_rows(a, a0, a_total, zvv::PARTIAL_ROUND_CONSTANTS[r + 1], b, b_total, d);
        }
    }
#pragma GCC unroll 12
    for (int i = 1; i < 12; ++i) diagonal_row(b, i, b_total, d);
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

}  // namespace

void permute_rows_2(V* x) { permute_rows<2>(x); }

void permute_avx512(std::uint64_t* state) {
    alignas(64) V x[12];
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) {
        x[i] = _mm512_load_si512(state + LANES_AVX512 * i);
    }
    permute_rows<1>(x);
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) {
        _mm512_store_si512(state + LANES_AVX512 * i, x[i]);
    }
}

}  // namespace mine512

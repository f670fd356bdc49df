// Row operations of the AVX-512 kernel, shared by the permutation unit
// (AVX-512 F only) and the batch unit (F, DQ, BW, VL).
//
// Everything here has internal linkage and is always inlined, so each unit
// gets its own copy compiled with its own flags: the linker can never hand
// the batch unit's DQ/BW/VL code to the permutation, nor either to generic
// code. Include only from src/mine512 units, and keep it free of the
// standard library.
//
// Carries, borrows and canonicalisation use unsigned compares into mask
// registers and merge-masked additions. Every operation yields exactly the
// same u64 as the AVX2 kernel does for the same lane inputs.
#pragma once

#include <cstdint>

// GCC 12's AVX-512 headers self-initialise their "undefined" vectors, which
// -Wuninitialized reports at every use; the warning is about the header only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "zvv/constants.h"

#define ZI __attribute__((always_inline)) inline

namespace mine512 {
namespace {

using V = __m512i;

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

ZI V square(V a) {
    const V ah = high_words(a);
    const V ll = _mm512_mul_epu32(a, a);
    const V lh = _mm512_mul_epu32(a, ah);
    const V hh = _mm512_mul_epu32(ah, ah);
    const V hi = _mm512_add_epi64(hh, _mm512_srli_epi64(_mm512_add_epi64(_mm512_srli_epi64(ll, 33), lh), 31));
    const V lo = _mm512_add_epi64(ll, _mm512_slli_epi64(lh, 33));
    return reduce128(hi, lo);
}

}  // namespace
}  // namespace mine512

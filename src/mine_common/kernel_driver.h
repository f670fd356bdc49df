// The lane-count-independent parts of a vector kernel: the mining batch and
// bench loop driver, the batch hash and the zero-state lane check.
//
// A kernel .cpp includes this header INSIDE its own namespace and an
// anonymous namespace, after <cstddef>, <cstdint>, "zvv/constants.h",
// "zvv/kernel_abi.h" and "zvv/sponge_c.h" at global scope. Every
// instantiation then has internal linkage and is compiled only with that
// unit's ISA flags, so the linker can never hand an AVX-512 copy to generic
// code. For the same reason this header must stay free of the standard
// library and of anything with a run-time initialiser.
//
// The templates take the path's packed operations as `Ops`:
//   using V;                                    packed row type
//   static constexpr int L;                     lanes
//   static constexpr const char* UNIT;          source unit named in assertions
//   static V bcast(std::uint64_t);
//   static V add_one(V);                        row + 1 (field addition)
//   template <int N> static void permute_rows(V*);   N states, rows in place
//   static void permute_state(std::uint64_t*);  one packed state in memory
//   static void absorb_pad(std::uint64_t*);     rows 0 and 1 + 1, in memory
//   struct Batch {                              per-batch invariants
//       Batch(const std::uint64_t* midstate12, std::uint64_t target_hi);
//       void set_counter_rows(V* y, std::uint64_t first) const;  rows 6, 7
//       unsigned pass(V row0) const;            lane mask: key <= target_hi
//   };
#pragma once

#define VZO_KD_INLINE __attribute__((always_inline)) inline

// Wrapping sum plus EPSILON on a carry (a single correction).
VZO_KD_INLINE std::uint64_t add_once(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    return s < b ? s + zvv::EPSILON : s;
}

VZO_KD_INLINE std::uint64_t to_canonical(std::uint64_t x) {
    return x >= zvv::GOLDILOCKS_P ? x - zvv::GOLDILOCKS_P : x;
}

VZO_KD_INLINE std::uint64_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[1]) << 8 |
           static_cast<std::uint64_t>(p[2]) << 16 | static_cast<std::uint64_t>(p[3]) << 24;
}

VZO_KD_INLINE std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

VZO_KD_INLINE void store_be64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

constexpr std::uint64_t STOP_CHECK_INTERVAL = 256;
constexpr std::uint64_t MINE_BATCH_COUNTERS = 1ULL << 18;
// Steps hashed side by side; STOP_CHECK_INTERVAL must be a multiple of it so
// that checkpoints fall exactly where single steps would put them.
constexpr int STEPS_TOGETHER = 2;
static_assert(STOP_CHECK_INTERVAL % STEPS_TOGETHER == 0);

// Shared body of the mining batch (Limited) and the bench loop.
template <class Ops, bool Limited>
VZO_KD_INLINE void run_batch(const std::uint8_t* header32, const std::uint8_t* nonce_head32,
                             const std::uint8_t* nonce_middle24, const std::uint64_t* midstate12,
                             std::uint64_t start, std::uint64_t target_hi, const zvv::BatchHooks& hooks) {
    using V = typename Ops::V;
    constexpr int L = Ops::L;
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

    // The packed states of the steps in flight, built in registers: writing
    // lanes one by one and reloading whole rows would stall store forwarding.
    alignas(alignof(V)) V x[STEPS_TOGETHER * 12];
    const typename Ops::Batch batch(midstate12, target_hi);
    std::uint64_t c = start;
    std::uint64_t steps = 0;
    for (;;) {
        #pragma GCC unroll 4
        for (int k = 0; k < STEPS_TOGETHER; ++k) {
            V* y = x + 12 * k;
            for (int i = 0; i < 12; ++i) y[i] = Ops::bcast(base[i]);
            batch.set_counter_rows(y, c + static_cast<std::uint64_t>(L * k));
        }
        Ops::template permute_rows<STEPS_TOGETHER>(x);
        #pragma GCC unroll 4
        for (int k = 0; k < STEPS_TOGETHER; ++k) {
            x[12 * k] = Ops::add_one(x[12 * k]);
            x[12 * k + 1] = Ops::add_one(x[12 * k + 1]);
        }
        Ops::template permute_rows<STEPS_TOGETHER>(x);

        for (int k = 0; k < STEPS_TOGETHER; ++k) {
            const std::uint64_t first = c + static_cast<std::uint64_t>(L * k);
            const unsigned pass = batch.pass(x[12 * k]);
            if (pass != 0) [[unlikely]] {
                // The vector result only nominates lanes; the scalar hash decides.
                for (int j = 0; j < L; ++j) {
                    if (!(pass >> j & 1u)) continue;
                    const std::uint64_t counter = first + static_cast<std::uint64_t>(j);
                    store_be64(preimage + 88, counter);
                    std::uint8_t hash[64];
                    zvv::poseidon2_sponge_hash(hash, preimage);
                    if (load_be64(hash) <= target_hi) {
                        hooks.found(hooks.ctx, counter);
                    }
                }
            }
        }

        steps += STEPS_TOGETHER;
        if (steps % STOP_CHECK_INTERVAL == 0) {
            hooks.credit(hooks.ctx, STOP_CHECK_INTERVAL * L);
            if (hooks.stop_requested(hooks.ctx)) {
                return;
            }
            if (Limited && steps * L == MINE_BATCH_COUNTERS) {
                return;
            }
        }
        c += static_cast<std::uint64_t>(L * STEPS_TOGETHER);
    }
}

// Groups of L inputs; the spare lanes of the last group repeat its last input
// so that every lane hashes valid data, and only real results are copied out.
template <class Ops>
VZO_KD_INLINE void hash_batch(const std::uint64_t* midstates, std::size_t n_midstates, const std::uint64_t* tails,
                              std::size_t n_tails, std::uint8_t* out, std::size_t n_out) {
    constexpr int L = Ops::L;
    if (n_midstates != n_tails) {
        zvv::assert_eq_failed(Ops::UNIT, "n_midstates == n_tails", n_midstates, n_tails);
    }
    if (n_midstates != n_out) {
        zvv::assert_eq_failed(Ops::UNIT, "n_midstates == n_out", n_midstates, n_out);
    }
    const std::size_t n = n_midstates;
    alignas(alignof(typename Ops::V)) std::uint64_t state[12 * L];
    for (std::size_t d = 0; d < n; d += L) {
        const std::size_t count = n - d < static_cast<std::size_t>(L) ? n - d : static_cast<std::size_t>(L);
        for (int k = 0; k < L; ++k) {
            const std::size_t idx = d + (static_cast<std::size_t>(k) < count ? static_cast<std::size_t>(k) : count - 1);
            const std::uint64_t* m = midstates + 12 * idx;
            const std::uint64_t* t = tails + 8 * idx;
            for (int i = 0; i < 8; ++i) state[L * i + k] = add_once(m[i], t[i]);
            for (int i = 8; i < 12; ++i) state[L * i + k] = m[i];
        }
        Ops::permute_state(state);
        Ops::absorb_pad(state);
        Ops::permute_state(state);
        std::uint64_t h[8][L];
        for (int e = 0; e < 4; ++e) {
            for (int k = 0; k < L; ++k) h[e][k] = to_canonical(state[L * e + k]);
        }
        Ops::permute_state(state);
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

// Permutes the all-zero state in every lane; lanes that disagree mean a
// broken kernel and abort.
template <class Ops>
VZO_KD_INLINE void p3_zero(std::uint64_t* out12) {
    constexpr int L = Ops::L;
    alignas(alignof(typename Ops::V)) std::uint64_t state[12 * L] = {};
    Ops::permute_state(state);
    for (int e = 0; e < 12; ++e) out12[e] = 0;
    for (int e = 0; e < 12; ++e) {
        const std::uint64_t lane0 = to_canonical(state[L * e]);
        for (int k = 1; k < L; ++k) {
            const std::uint64_t v = to_canonical(state[L * e + k]);
            if (v != lane0) {
                zvv::assert_eq_failed(Ops::UNIT, "lanes divergentes sur la permutation de zéro", v, lane0);
            }
        }
        out12[e] = lane0;
    }
}

#undef VZO_KD_INLINE

/*
 * Detects the CPU's vector features once and picks the AVX-512 or AVX2 path. It then forwards
 * mining, benchmark, batch-hash and P3 calls to the matching kernel. For the mining and benchmark
 * loops it wraps the caller's stop flag, hash counter and result sink in a context and three
 * callbacks that the kernel calls as it runs.
 */
#include "main/vector_path.h"

#include <cpuid.h>

#include "mine256/mine256.h"
#include "mine512/mine512.h"
#include "zvv/kernel_abi.h"

namespace vzo {
namespace {

constexpr std::uint32_t CPUID1_ECX_OSXSAVE = 1u << 27;
constexpr std::uint32_t CPUID7_EBX_AVX2 = 1u << 5;
constexpr std::uint32_t CPUID7_EBX_AVX512F = 1u << 16;
constexpr std::uint32_t CPUID7_EBX_AVX512DQ = 1u << 17;
constexpr std::uint32_t CPUID7_EBX_AVX512BW = 1u << 30;
constexpr std::uint32_t CPUID7_EBX_AVX512VL = 1u << 31;
// XCR0: SSE and AVX state; opmask, upper ZMM0-15 and ZMM16-31 state.
constexpr std::uint64_t XCR0_AVX = 0x6;
constexpr std::uint64_t XCR0_AVX512 = 0xE0;

std::uint64_t read_xcr0() {
    // XGETBV with ECX = 0 returns XCR0 split across EDX (high half) and EAX (low half), and the
    // two halves are rejoined below.
    std::uint32_t lo = 0, hi = 0;
    // Encoded xgetbv, so no -mxsave is needed for this unit.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

CpuFeatures detect_cpu_features() {
    // Leaves beyond the maximum are not queried, and their registers stay 0, which
    // features_from_cpuid reads as no feature.
    unsigned max_leaf = __get_cpuid_max(0, nullptr);
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::uint32_t leaf1_ecx = 0, leaf7_ebx = 0;
    if (max_leaf >= 1 && __get_cpuid(1, &a, &b, &c, &d)) leaf1_ecx = c;
    if (max_leaf >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) leaf7_ebx = b;
    // XGETBV faults unless the OS enabled XSAVE, so only call it when OSXSAVE says so.
    std::uint64_t xcr0 = (leaf1_ecx & CPUID1_ECX_OSXSAVE) ? read_xcr0() : 0;
    return features_from_cpuid(max_leaf, leaf1_ecx, leaf7_ebx, xcr0);
}

// Pointers into the caller's objects. The context lives on mine_batch's frame, so it serves only
// that call.
struct MineHookCtx {
    const std::atomic<bool>* stop;
    std::atomic<std::uint64_t>* counter;
    std::vector<std::uint64_t>* found;
};

struct BenchHookCtx {
    const std::atomic<bool>* stop;
    std::atomic<std::uint64_t>* hashes;
    std::atomic<std::uint64_t>* candidates;
};

}  // namespace

std::string_view path_name(VectorPath path) { return path == VectorPath::Avx2 ? "AVX2" : "AVX-512"; }
// The 4 and 8 lanes match the nonces per vector that choose_vector_path reports.
std::size_t path_lanes(VectorPath path) { return path == VectorPath::Avx2 ? 4 : 8; }

// Every flag stays false without leaf 7 or OSXSAVE. AVX2 also needs both AVX state bits in XCR0,
// and each AVX-512 flag needs those plus all three AVX-512 state bits. With xcr0 = 0x6, AVX2 can
// be set but no AVX-512 flag can.
CpuFeatures features_from_cpuid(std::uint32_t max_leaf, std::uint32_t leaf1_ecx, std::uint32_t leaf7_ebx,
                                std::uint64_t xcr0) {
    CpuFeatures f;
    if (max_leaf < 7 || !(leaf1_ecx & CPUID1_ECX_OSXSAVE)) return f;
    const bool os_avx = (xcr0 & XCR0_AVX) == XCR0_AVX;
    const bool os_avx512 = os_avx && (xcr0 & XCR0_AVX512) == XCR0_AVX512;
    f.avx2 = os_avx && (leaf7_ebx & CPUID7_EBX_AVX2);
    f.avx512f = os_avx512 && (leaf7_ebx & CPUID7_EBX_AVX512F);
    f.avx512dq = os_avx512 && (leaf7_ebx & CPUID7_EBX_AVX512DQ);
    f.avx512bw = os_avx512 && (leaf7_ebx & CPUID7_EBX_AVX512BW);
    f.avx512vl = os_avx512 && (leaf7_ebx & CPUID7_EBX_AVX512VL);
    return f;
}

const CpuFeatures& cpu_features() {
    // A function-local static is initialised once, even with concurrent first calls, so CPUID runs
    // a single time per process.
    static const CpuFeatures features = detect_cpu_features();
    return features;
}

// With no forcing, AVX-512 wins over AVX2. Forcing AVX2 is allowed on an AVX-512 CPU and only
// noted, while forcing either path the CPU lacks is an error.
tl::expected<PathChoice, std::string> choose_vector_path(ForcePath force, const CpuFeatures& features) {
    const bool avx512 = features.avx512_usable();
    switch (force) {
        case ForcePath::None:
            if (avx512) return PathChoice{VectorPath::Avx512, "AVX-512 detected, 8 nonces per vector"};
            if (features.avx2) return PathChoice{VectorPath::Avx2, "AVX2, 4 nonces per vector, no AVX-512"};
            return tl::unexpected(std::string("this CPU has neither AVX-512 nor AVX2: no vector path available"));
        case ForcePath::Avx2:
            if (!features.avx2)
                return tl::unexpected(std::string("--force-path avx2 requested but this CPU has no AVX2"));
            if (avx512)
                return PathChoice{VectorPath::Avx2,
                                  "AVX2 forced by --force-path, 4 nonces per vector (AVX-512 present anyway)"};
            return PathChoice{VectorPath::Avx2, "AVX2 forced by --force-path, 4 nonces per vector"};
        case ForcePath::Avx512:
            if (avx512) return PathChoice{VectorPath::Avx512, "AVX-512 forced by --force-path, 8 nonces per vector"};
            return tl::unexpected(std::string("--force-path avx512 requested but this CPU has no AVX-512F/DQ/BW/VL"));
    }
    // Reached only for a ForcePath value outside the three handled cases.
    return tl::unexpected(std::string("unknown --force-path value"));
}

void mine_batch(bool use_avx2, const std::uint8_t* header32, const std::uint8_t* nonce_head32,
                const std::uint8_t* nonce_middle24, const zvv::Midstate& midstate, std::uint64_t start,
                std::uint64_t target_hi, const std::atomic<bool>& stop, std::atomic<std::uint64_t>& hash_counter,
                std::vector<std::uint64_t>& found) {
    MineHookCtx ctx{&stop, &hash_counter, &found};
    // The stop hook uses relaxed loads and the counter hook uses relaxed adds, since each is a
    // lone flag or tally with no other data ordered by it.
    zvv::BatchHooks hooks{
        &ctx,
        [](void* c) { return static_cast<MineHookCtx*>(c)->stop->load(std::memory_order_relaxed); },
        [](void* c, std::uint64_t n) {
            static_cast<MineHookCtx*>(c)->counter->fetch_add(n, std::memory_order_relaxed);
        },
        [](void* c, std::uint64_t counter) { static_cast<MineHookCtx*>(c)->found->push_back(counter); },
    };
    if (use_avx2) {
        mine256::mine_batch_avx2(header32, nonce_head32, nonce_middle24, midstate.data(), start, target_hi, hooks);
    } else {
        mine512::mine_batch_avx512(header32, nonce_head32, nonce_middle24, midstate.data(), start, target_hi, hooks);
    }
}

void bench_loop(bool use_avx2, const std::uint8_t* header32, const std::uint8_t* nonce_head32,
                const zvv::Midstate& midstate, std::uint64_t start, std::uint64_t target_hi,
                const std::atomic<bool>& stop, std::atomic<std::uint64_t>& hashes,
                std::atomic<std::uint64_t>& candidates) {
    BenchHookCtx ctx{&stop, &hashes, &candidates};
    zvv::BatchHooks hooks{
        &ctx,
        [](void* c) { return static_cast<BenchHookCtx*>(c)->stop->load(std::memory_order_relaxed); },
        [](void* c, std::uint64_t n) {
            static_cast<BenchHookCtx*>(c)->hashes->fetch_add(n, std::memory_order_relaxed);
        },
        [](void* c, std::uint64_t) {
            static_cast<BenchHookCtx*>(c)->candidates->fetch_add(1, std::memory_order_relaxed);
        },
    };
    if (use_avx2) {
        mine256::bench_loop_avx2(header32, nonce_head32, midstate.data(), start, target_hi, hooks);
    } else {
        mine512::bench_loop_avx512(header32, nonce_head32, midstate.data(), start, target_hi, hooks);
    }
}

// Each vector's size is passed separately. Empty vectors give null pointers instead of calling
// front(), which is undefined on an empty vector.
void hash_batch(VectorPath path, const std::vector<zvv::Midstate>& midstates, const std::vector<zvv::TailBlock>& tails,
                std::vector<std::array<std::uint8_t, 64>>& out) {
    // Arrays of arrays are contiguous without padding: the kernels read them as flat lists.
    const std::uint64_t* m = midstates.empty() ? nullptr : midstates.front().data();
    const std::uint64_t* t = tails.empty() ? nullptr : tails.front().data();
    std::uint8_t* o = out.empty() ? nullptr : out.front().data();
    if (path == VectorPath::Avx2) {
        mine256::hash_batch_avx2(m, midstates.size(), t, tails.size(), o, out.size());
    } else {
        mine512::hash_batch_avx512(m, midstates.size(), t, tails.size(), o, out.size());
    }
}

// The array starts zeroed, and the chosen kernel writes its twelve words.
std::array<std::uint64_t, 12> p3_zero(VectorPath path) {
    std::array<std::uint64_t, 12> out{};
    if (path == VectorPath::Avx2) {
        mine256::p3_zero_avx2(out.data());
    } else {
        mine512::p3_zero_avx512(out.data());
    }
    return out;
}

}  // namespace vzo

// Throughput of independent vector instructions, alone and in mixes, in
// cycles per instruction (clock from a chain of dependent register additions).
// It shows how close the core's port assignment comes to the ideal on the mix
// of port-restricted and flexible µops that the kernels are made of: on
// 256-bit vectors, multiplications and shifts run on ports 0 and 1 only, the
// 64-bit compare on port 5 only, additions, XOR and blends on 0, 1 and 5.
//
// Every block writes four or eight different registers from two inputs that
// never change, so nothing waits on anything: the ideal is set by ports alone.

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "add_chain_clock.h"

namespace {

using Clock = std::chrono::steady_clock;

#define CLOBBERS "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7"
#define MIX(name, insns)                                                                                \
    double name() {                                                                                     \
        double best = 1e300;                                                                            \
        for (int rep = 0; rep < 7; ++rep) {                                                             \
            const auto t0 = Clock::now();                                                               \
            for (int outer = 0; outer < 4096; ++outer) asm volatile(".rept 64\n\t" insns ".endr" ::: CLOBBERS); \
            best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());  \
        }                                                                                               \
        return best / (4096.0 * 64);                                                                    \
    }
#define Y4(op) op " %%ymm8, %%ymm9, %%ymm0\n\t" op " %%ymm8, %%ymm9, %%ymm1\n\t" op " %%ymm8, %%ymm9, %%ymm2\n\t" op " %%ymm8, %%ymm9, %%ymm3\n\t"
#define Y4B(op) op " %%ymm8, %%ymm9, %%ymm4\n\t" op " %%ymm8, %%ymm9, %%ymm5\n\t" op " %%ymm8, %%ymm9, %%ymm6\n\t" op " %%ymm8, %%ymm9, %%ymm7\n\t"
#define Z4(op) op " %%zmm8, %%zmm9, %%zmm0\n\t" op " %%zmm8, %%zmm9, %%zmm1\n\t" op " %%zmm8, %%zmm9, %%zmm2\n\t" op " %%zmm8, %%zmm9, %%zmm3\n\t"
#define Z4B(op) op " %%zmm8, %%zmm9, %%zmm4\n\t" op " %%zmm8, %%zmm9, %%zmm5\n\t" op " %%zmm8, %%zmm9, %%zmm6\n\t" op " %%zmm8, %%zmm9, %%zmm7\n\t"

MIX(y_mul, Y4("vpmuludq"))
MIX(y_add, Y4("vpaddq"))
MIX(y_cmpq, Y4("vpcmpgtq"))
MIX(y_mul_add, Y4("vpmuludq") Y4B("vpaddq"))
MIX(y_mul_blend, Y4("vpmuludq") Y4B("vpblendd $0xaa,"))
MIX(y_mul_xor, Y4("vpmuludq") Y4B("vpxor"))
MIX(z_mul, Z4("vpmuludq"))
MIX(z_add, Z4("vpaddq"))
MIX(z_min, Z4("vpminuq"))
MIX(z_mul_add, Z4("vpmuludq") Z4B("vpaddq"))
MIX(z_mul_min, Z4("vpmuludq") Z4B("vpminuq"))

struct Row {
    const char* name;
    double (*run)();
    int per_block;
    double ideal;  // cycles per instruction if the ports were assigned perfectly
};

}  // namespace

int main() {
    const bool avx2 = __builtin_cpu_supports("avx2");
    const bool avx512 = __builtin_cpu_supports("avx512f");
    const double ghz = add_chain_ghz(7, 1024);
    std::printf("clock %.3f GHz; cycles per instruction, measured / ideal from the ports\n", ghz);
    const Row ymm[] = {{"ymm vpmuludq (p01)", y_mul, 4, 0.5},
                       {"ymm vpaddq (p015)", y_add, 4, 1.0 / 3},
                       {"ymm vpcmpgtq (p5)", y_cmpq, 4, 1.0},
                       {"ymm 4 vpmuludq + 4 vpaddq", y_mul_add, 8, 1.0 / 3},
                       {"ymm 4 vpmuludq + 4 vpblendd", y_mul_blend, 8, 1.0 / 3},
                       {"ymm 4 vpmuludq + 4 vpxor", y_mul_xor, 8, 1.0 / 3}};
    const Row zmm[] = {{"zmm vpmuludq (p05)", z_mul, 4, 0.5},
                       {"zmm vpaddq (p05)", z_add, 4, 0.5},
                       {"zmm vpminuq (p5)", z_min, 4, 1.0},
                       {"zmm 4 vpmuludq + 4 vpaddq", z_mul_add, 8, 0.5},
                       {"zmm 4 vpmuludq + 4 vpminuq", z_mul_min, 8, 0.5}};
    if (avx2) {
        for (const Row& r : ymm) {
            const double c = r.run() * ghz / r.per_block;
            std::printf("%-30s %.3f / %.3f (x%.3f)\n", r.name, c, r.ideal, c / r.ideal);
        }
    }
    if (avx512) {
        for (const Row& r : zmm) {
            const double c = r.run() * ghz / r.per_block;
            std::printf("%-30s %.3f / %.3f (x%.3f)\n", r.name, c, r.ideal, c / r.ideal);
        }
    }
    return 0;
}

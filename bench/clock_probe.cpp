// Prints the clock of every processor as seen right now, one line per
// processor: "cpu <n> <GHz>". Each processor is measured in turn by pinning
// this thread to it and timing a chain of dependent register additions (one
// cycle each), best of several short runs, so that a probe taken while the
// processors are busy still reads their clock and costs them only a few
// milliseconds.

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "add_chain_clock.h"

int main() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        std::perror("sched_getaffinity");
        return 1;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) continue;
        std::printf("cpu %d %.4f\n", cpu, add_chain_ghz(7, 256));
    }
    return 0;
}

// The narrow, STL-free interface between the vector kernels (compiled with
// ISA flags) and generic code. Nothing here may instantiate templates.
#pragma once

#include <cstdint>

namespace zvv {

struct BatchHooks {
    void* ctx;
    bool (*stop_requested)(void* ctx);                 // read at entry and at every checkpoint
    void (*credit)(void* ctx, std::uint64_t n);        // counters hashed since the last credit
    void (*found)(void* ctx, std::uint64_t counter);   // a counter that passed both 8-byte tests
};

// Reports a broken internal invariant (left != right) on stderr, naming the
// source unit, and aborts the process without unwinding.
[[noreturn]] void assert_eq_failed(const char* unit, const char* what, std::uint64_t left,
                                   std::uint64_t right);

}  // namespace zvv

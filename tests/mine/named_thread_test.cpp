// An exception that escapes a thread of the run ends the process with a message and status 1,
// instead of std::terminate's abort.
#include "main/named_thread.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <vector>

namespace vzo {
namespace {

[[noreturn]] void run_and_join(const std::string& name, void (*body)()) {
    auto t = spawn_named(name, body);
    if (t) t->join();
    std::_Exit(2);  // only reached when the body returned
}

TEST(NamedThreadDeathTest, AnEscapingExceptionIsAMessageAndStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*body)();
        const char* message;
    };
    const std::vector<Case> cases = {
        {"submit3", [] { throw std::bad_alloc(); }, "^error: submit3: out of memory\n$"},
        {"getwork", [] { throw std::length_error("basic_string::_M_create"); },
         "^error: getwork: basic_string::_M_create\n$"},
        {"cpu0", [] { throw 7; }, "^error: cpu0: unknown exception\n$"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(run_and_join(c.name, c.body), testing::ExitedWithCode(1), c.message) << c.name;
    }
}

}  // namespace
}  // namespace vzo

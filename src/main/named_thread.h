// Starting the named threads of a run.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <tl/expected.hpp>

#include "main/last_resort.h"
#include "main/mine.h"

namespace vzo {

// A thread named `name` running `body`; the system's refusal to start it is an error value.
// An exception escaping `body` ends the process with a message and status 1.
template <class Body>
tl::expected<std::thread, RunError> spawn_named(std::string name, Body body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)]() mutable {
            // The kernel keeps at most 15 bytes of a thread name.
            const std::string short_name = name.substr(0, 15);
            pthread_setname_np(pthread_self(), short_name.c_str());
            // An exception escaping a thread would end the process without a word.
            try {
                body();
            } catch (...) {
                report_escaped_exception(name.c_str());
                std::fflush(nullptr);
                ::_exit(1);
            }
        });
    } catch (const std::system_error& e) {
        return tl::unexpected(RunError{e.code().message(), {}});
    } catch (const std::bad_alloc&) {
        return tl::unexpected(RunError{std::error_code(ENOMEM, std::generic_category()).message(), {}});
    }
}

}  // namespace vzo

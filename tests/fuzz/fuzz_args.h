// Command-line arguments from fuzz bytes: NUL separates arguments, as in a real argv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vzo::fuzz {

inline std::vector<std::string> split_args(std::string first, const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{std::move(first)};
    std::string cur;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) args.push_back(std::move(cur));
    return args;
}

}  // namespace vzo::fuzz

// SHA-256, used to give an arbitrarily long pool text a fixed-size identity.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vzo {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);

}  // namespace vzo

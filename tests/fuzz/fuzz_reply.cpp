// Raw reply bytes -> reply decoding: the first two bytes choose the HTTP status.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pool/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int status = 200;
    if (size >= 2) {
        status = 100 + (data[0] << 8 | data[1]) % 500;
        data += 2;
        size -= 2;
    }
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto reply = vzo::decode_rpc_reply(status, body);
    if (reply) {
        // What the loops do with a result: show it.
        (void)reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
        (void)vzo::fmt_rpc_error(reply.error());
        (void)reply.error().data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}

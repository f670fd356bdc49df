// Raw bytes -> bounded JSON reading -> template validation and display texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pool/job.h"
#include "pool/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = vzo::parse_json_text(text);
    if (!value) return 0;
    (void)vzo::json_value_text(*value);
    const auto job = vzo::job_from_template(*value, size % 2 == 0);
    if (job) {
        (void)job->height_text();
        (void)job->prefix_text();
        (void)job->hash_head();
        (void)vzo::job_id_base(job->job_id);
        // Every accepted template keeps the target order the workers rely on.
        if (job->share_target < job->block_target) __builtin_trap();
    }
    if (value->is_object()) {
        for (const char* key : {"share_difficulty", "net_difficulty", "height"}) {
            if (value->contains(key)) (void)vzo::json_value_text((*value)[key]);
        }
    }
    return 0;
}

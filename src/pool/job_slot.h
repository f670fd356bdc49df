// The current job, shared between the getwork thread and the workers.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pool/job.h"

namespace vzo {

class JobSlot {
public:
    std::pair<std::uint64_t, JobPtr> snapshot() const;
    // Copy of the current job's id, or none (the job reference is released at once).
    std::optional<std::string> current_job_id() const;
    // A null job acts as clear(), so the generation never moves while the slot stays empty.
    void publish(JobPtr job);
    void clear();
    void clear_if_current(std::string_view job_id);

private:
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    JobPtr job_;
};

}  // namespace vzo

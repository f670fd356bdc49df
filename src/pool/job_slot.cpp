#include "pool/job_slot.h"

namespace vzo {

std::pair<std::uint64_t, JobPtr> JobSlot::snapshot() const {
    std::lock_guard lock(mutex_);
    return {generation_, job_};
}

std::optional<std::string> JobSlot::current_job_id() const {
    std::lock_guard lock(mutex_);
    if (!job_) return std::nullopt;
    return job_->job_id;
}

void JobSlot::publish(JobPtr job) {
    if (!job) {
        // Publishing nothing is a clear: the generation must not move while the slot stays empty.
        clear();
        return;
    }
    JobPtr previous;  // released after the unlock
    std::lock_guard lock(mutex_);
    ++generation_;
    previous = std::exchange(job_, std::move(job));
}

void JobSlot::clear() {
    JobPtr previous;
    std::lock_guard lock(mutex_);
    if (!job_) return;
    ++generation_;
    previous = std::move(job_);
    job_.reset();
}

void JobSlot::clear_if_current(std::string_view job_id) {
    JobPtr previous;
    std::lock_guard lock(mutex_);
    if (!job_ || job_->job_id != job_id) return;
    ++generation_;
    previous = std::move(job_);
    job_.reset();
}

}  // namespace vzo

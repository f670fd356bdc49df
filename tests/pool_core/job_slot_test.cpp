/*
 * Checks how JobSlot pairs a generation counter with a shared job pointer. Publishing a job always
 * moves the generation forward, even for the same job. Clearing, or publishing null, moves it only
 * when a job is actually removed. clear_if_current removes the job only when the whole id matches.
 * Each test builds its own slot and reads it back through snapshot, which yields the generation
 * and the job together, and through current_job_id.
 */
#include "pool/job_slot.h"

#include <gtest/gtest.h>

#include "queue_support.h"

namespace vzo {
namespace {

using test::make_job;

TEST(JobSlot, StartsEmptyAtGenerationZero) {
    JobSlot slot;
    // A fresh slot holds no job, so current_job_id is nullopt rather than any string.
    auto [generation, job] = slot.snapshot();
    EXPECT_EQ(generation, 0u);
    EXPECT_EQ(job, nullptr);
    EXPECT_EQ(slot.current_job_id(), std::nullopt);
}

TEST(JobSlot, PublishAlwaysAdvancesTheGeneration) {
    JobSlot slot;
    auto j = make_job("J#1");
    slot.publish(j);
    EXPECT_EQ(slot.snapshot().first, 1u);
    EXPECT_EQ(slot.snapshot().second, j);
    EXPECT_EQ(slot.current_job_id(), "J#1");

    slot.publish(j);  // the same job again still counts as a change
    EXPECT_EQ(slot.snapshot().first, 2u);

    auto k = make_job("K");
    slot.publish(k);
    auto [generation, job] = slot.snapshot();
    EXPECT_EQ(generation, 3u);
    EXPECT_EQ(job, k);
    EXPECT_EQ(j.use_count(), 1);  // the slot released its reference to the old job
}

TEST(JobSlot, ClearMovesTheGenerationOnlyWhenItRemovesAJob) {
    JobSlot slot;
    slot.clear();
    EXPECT_EQ(slot.snapshot().first, 0u);

    auto j = make_job("J");
    slot.publish(j);
    auto held = slot.snapshot().second;  // a holder keeps using its copy
    slot.clear();
    // Generation 2 counts one step for the publish and one for the clear that removed J; held
    // still keeps the old job alive after the slot drops it.
    EXPECT_EQ(slot.snapshot().first, 2u);
    EXPECT_EQ(slot.snapshot().second, nullptr);
    EXPECT_EQ(slot.current_job_id(), std::nullopt);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->job_id, "J");

    // Clearing a slot that is already empty leaves the generation at 2.
    slot.clear();
    EXPECT_EQ(slot.snapshot().first, 2u);
}

TEST(JobSlot, PublishingNothingIsAClear) {
    JobSlot slot;
    slot.publish(nullptr);
    EXPECT_EQ(slot.snapshot().first, 0u);
    slot.publish(make_job("J"));
    slot.publish(nullptr);
    EXPECT_EQ(slot.snapshot().first, 2u);
    EXPECT_EQ(slot.snapshot().second, nullptr);
}

TEST(JobSlot, ClearIfCurrentNeedsTheWholeId) {
    struct Case {
        const char* held;  // nullptr: empty slot
        const char* asked;
        bool cleared;
    };
    // An empty held id and an empty asked id match exactly, so that case clears. An empty slot
    // never clears, even when "" is asked. A prefix, or the base before '#', never counts as a
    // match.
    const Case cases[] = {
        {"J#1", "J#2", false}, {"J#1", "J", false}, {"J", "J#1", false}, {"J#2", "J#2", true},
        {"J", "J", true},      {"", "", true},      {nullptr, "", false}, {nullptr, "J", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.held ? c.held : "(empty)") + " / " + c.asked);
        JobSlot slot;
        if (c.held) slot.publish(make_job(c.held));
        const auto before = slot.snapshot().first;
        slot.clear_if_current(c.asked);
        auto [generation, job] = slot.snapshot();
        // Exactly one step when cleared and none otherwise; the slot is empty when it was cleared
        // or never held a job.
        EXPECT_EQ(generation, before + (c.cleared ? 1 : 0));
        EXPECT_EQ(job == nullptr, c.cleared || c.held == nullptr);
    }
}

}  // namespace
}  // namespace vzo

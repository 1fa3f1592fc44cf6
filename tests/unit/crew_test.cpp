// The crew that shares out one call's jobs: every job runs once and is done
// when the call returns, whatever the crew's size, a call made while it is
// busy, its threads' end or a fork.
#include "core/crew.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct tally {
    std::vector<std::atomic<int>> runs;
    explicit tally(size_t n) : runs(n) {}
};

void count_run(void* ctx, size_t i) noexcept {
    static_cast<tally*>(ctx)->runs[i].fetch_add(1, std::memory_order_relaxed);
}

void expect_each_once(const tally& t) {
    for (size_t i = 0; i < t.runs.size(); ++i) EXPECT_EQ(t.runs[i].load(), 1) << "job " << i;
}

class Crew : public ::testing::Test {
protected:
    void TearDown() override {
        tv::crew_set_size(-1);
        tv::crew_release();
    }
};

TEST_F(Crew, EveryJobRunsOnceWhateverTheSize) {
    for (int helpers : {0, 1, 3, -1}) {
        tv::crew_set_size(helpers);
        for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{200}}) {
            // Batches one after another reuse the threads.
            for (int round = 0; round < 3; ++round) {
                tally t(count);
                tv::crew_run(count_run, &t, count);
                expect_each_once(t);
            }
        }
    }
}

// A job's work is seen by the caller when the call returns, and the jobs
// really run side by side: two jobs that wait for each other both end.
struct meeting {
    std::atomic<int> arrived{0};
    int written[2] = {0, 0};
};

void meet(void* ctx, size_t i) noexcept {
    auto* m = static_cast<meeting*>(ctx);
    m->written[i] = static_cast<int>(i) + 10;
    m->arrived.fetch_add(1);
    while (m->arrived.load() < 2) std::this_thread::yield();
}

TEST_F(Crew, JobsRunSideBySideAndTheirWorkIsSeenAfterwards) {
    tv::crew_set_size(1);
    meeting m;
    tv::crew_run(meet, &m, 2);
    EXPECT_EQ(m.written[0], 10);
    EXPECT_EQ(m.written[1], 11);
}

// A second caller while a batch is open runs its own jobs itself.
struct nested {
    std::atomic<bool> inside{false};
    std::atomic<bool> done{false};
};

void hold_open(void* ctx, size_t i) noexcept {
    auto* n = static_cast<nested*>(ctx);
    if (i != 0) return;
    n->inside = true;
    while (!n->done) std::this_thread::yield();
}

TEST_F(Crew, ACallWhileBusyRunsItsJobsItself) {
    tv::crew_set_size(2);
    nested n;
    std::thread first([&n] { tv::crew_run(hold_open, &n, 4); });
    while (!n.inside) std::this_thread::yield();
    tally t(50);
    tv::crew_run(count_run, &t, 50);
    expect_each_once(t);
    n.done = true;
    first.join();
}

// The threads end with release and with a smaller size; the next batch
// starts them again. A forked child has none and starts its own.
TEST_F(Crew, ThreadsStartAgainAfterReleaseAndInAForkedChild) {
    tv::crew_set_size(3);
    tally before(30);
    tv::crew_run(count_run, &before, 30);
    expect_each_once(before);
    tv::crew_release();
    tv::crew_set_size(1);
    tally after(30);
    tv::crew_run(count_run, &after, 30);
    expect_each_once(after);

    // The library's fork handlers do the crew's part.
    tv::crew_set_size(2);
    pid_t pid = fork();
    if (pid == 0) {
        meeting m;
        tv::crew_run(meet, &m, 2);
        tally t(20);
        tv::crew_run(count_run, &t, 20);
        int bad = 0;
        for (auto& r : t.runs) bad += r.load() != 1;
        _exit(bad == 0 && m.written[1] == 11 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

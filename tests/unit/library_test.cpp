// Lifecycle, settings, the error slot and the query frame.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/history.h"
#include "api/library.h"
#include "io/sys.h"
#include "test_support.h"

using namespace tv;

namespace {

// Must start with the library not initialised. Otherwise the assertion stops the test, since the
// check after the query would prove nothing about who did the setup.
TEST(Library, AnyQueryInitialisesTheLibraryItself) {
    ASSERT_FALSE(library_initialized());
    std::string mem = telvar_memory();
    EXPECT_TRUE(library_initialized());
    auto doc = tvtest::parse_json(mem);
    EXPECT_EQ(doc.size(), 6u);
}

TEST(Library, SecondInitChangesNothing) {
    EXPECT_EQ(telvar_init(), 0);
    // The storage address reveals a repeated setup: a second allocation made while the first is
    // still held would have another address.
    char* snapshot_storage = s_buf_snapshot.data;
    EXPECT_EQ(telvar_init(), 0);
    EXPECT_EQ(s_buf_snapshot.data, snapshot_storage);
    telvar_cleanup();
}

TEST(Library, CleanupBeforeInitDoesNothingAndAfterItStartsOver) {
    telvar_cleanup();
    EXPECT_FALSE(library_initialized());
    telvar_init();
    // Init alone leaves the history empty; it is the snapshot that adds a sample, which gives the
    // cleanup below something to drop.
    telvar_snapshot();
    EXPECT_STRNE(telvar_history(HISTORY_CPU_USAGE, 10), "[]");
    telvar_cleanup();
    EXPECT_FALSE(library_initialized());
    EXPECT_EQ(s_buf_snapshot.data, nullptr);
    EXPECT_EQ(s_buf_core_history.cap, 0u);
    // The next query initialises again, with empty history.
    EXPECT_STREQ(telvar_history(HISTORY_CPU_USAGE, 10), "[]");
    EXPECT_TRUE(library_initialized());
    EXPECT_EQ(s_buf_snapshot.cap, 65536u);
    telvar_cleanup();
}

TEST(Library, BuffersStartAtTheirCapacities) {
    telvar_init();
    // Each buffer is paired with the capacity it has straight after init, checked before any query
    // has written to it.
    const std::pair<const strbuf*, uint64_t> caps[] = {
        {&s_buf_snapshot, 65536}, {&s_buf_cpu, 4096},   {&s_buf_mem, 1024},
        {&s_buf_disks, 4096},     {&s_buf_nets, 4096},  {&s_buf_procs, 32768},
        {&s_buf_tree, 32768},     {&s_buf_gpu, 1024},   {&s_buf_sys, 1024},
        {&s_buf_bat, 1024},       {&s_buf_history, 4096}, {&s_buf_core_history, 16384},
    };
    for (const auto& [buf, cap] : caps) {
        EXPECT_EQ(buf->cap, cap);
        EXPECT_NE(buf->data, nullptr);
    }
    telvar_cleanup();
}

// The slot outlives cleanup, so the first three checks hold only while no earlier call has written
// a message. The successful init, query and cleanup that follow must leave the text alone.
TEST(ErrorSlot, EmptyBeforeAnyFailureThenKeptThroughSuccessAndCleanup) {
    ASSERT_NE(telvar_last_error(), nullptr);
    EXPECT_STREQ(telvar_last_error(), "");
    EXPECT_EQ(telvar_last_error_code(), TELVAR_ERROR_NONE);
    telvar_set_error("kill(%d, %d) failed: %s", 7, 15, "No such process");
    EXPECT_STREQ(telvar_last_error(), "kill(7, 15) failed: No such process");
    telvar_init();
    telvar_memory();
    telvar_cleanup();
    EXPECT_STREQ(telvar_last_error(), "kill(7, 15) failed: No such process");
}

TEST(ErrorSlot, LongTextIsCutTo511Bytes) {
    std::string text(600, 'e');
    // Index 510 is the 511th byte, the last one kept. The marker there shows a cut that falls one
    // byte too early or too late.
    text[510] = 'Z';
    telvar_set_error("%s", text.c_str());
    std::string got = telvar_last_error();
    EXPECT_EQ(got.size(), 511u);
    EXPECT_EQ(got, text.substr(0, 511));
    // Formatting the current text into the slot reads it safely.
    telvar_set_error("again: %s", telvar_last_error());
    // The prefix takes 7 bytes, so the first 504 bytes of the old text fit behind it and the
    // marker at index 510 falls off.
    EXPECT_EQ(std::string(telvar_last_error()), ("again: " + text).substr(0, 511));
}

// The kind of each message the library writes, from its opening words or
// from the errno behind it, published together with its text.
TEST(ErrorSlot, EachFailureGivesTheKindOfItsMessage) {
    telvar_init();
    const auto me = tvtest::parse_json(telvar_process(getpid()));
    // The start time identifies a process together with its pid. The cases below pass the true
    // value to get through that check and the value plus one to fail it.
    const uint64_t ticks = me["start_ticks"].get<uint64_t>();
    // Static storage lets the replacement kill read the value without capturing it; a lambda with
    // a capture does not convert to a plain function pointer.
    static int s_kill_errno = 0;
    const auto kill_fails_with = [](int err) {
        // With pidfd_open reporting ENOSYS, as on a kernel that lacks the call, the signal goes
        // through kill, where the chosen errno is waiting.
        tv::io::sys().pidfd_open = [](pid_t, unsigned) {
            errno = ENOSYS;
            return -1;
        };
        // Nothing is really sent: SIGUSR1 would by default end the test process, which is the
        // target here.
        tv::io::sys().kill = [](pid_t, int) {
            errno = s_kill_errno;
            return -1;
        };
        s_kill_errno = err;
    };
    // Far above the largest pid Linux hands out, so no process can have it.
    const pid_t none = 2147483646;
    struct failure {
        std::function<void()> call;
        int32_t code;
        std::string message;
    };
    // The calls are stored and run later, in the loop. Neighbouring cases expect different
    // messages, so a call that wrote nothing would be caught by the text left from the one before.
    const std::vector<failure> cases = {
        {[] { telvar_history(99, 1); }, TELVAR_ERROR_INVALID_ARGUMENT, "Unknown history metric: 99"},
        {[] { telvar_metrics(9); }, TELVAR_ERROR_INVALID_ARGUMENT, "Unknown metrics format: 9"},
        {[] { telvar_kill_process(0, SIGTERM); }, TELVAR_ERROR_INVALID_ARGUMENT, "Invalid pid: 0"},
        {[&] { telvar_process(none); }, TELVAR_ERROR_NO_PROCESS,
         "No such process: " + std::to_string(none)},
        // The same words at the end of a system call's message: the errno tells.
        {[&] { telvar_kill_process(none, SIGTERM); }, TELVAR_ERROR_NO_PROCESS,
         "kill(" + std::to_string(none) + ", 15) failed: No such process"},
        {[&] { telvar_signal_process(getpid(), ticks + 1, 0); }, TELVAR_ERROR_PROCESS_CHANGED,
         "Process " + std::to_string(getpid()) + " is not the one that started at " +
             std::to_string(ticks + 1)},
        {[&] { telvar_signal_process(getpid(), ticks, 99); }, TELVAR_ERROR_INVALID_ARGUMENT,
         "Invalid signal: 99"},
        {[&] {
             // The replacement goes in when the case runs, not when the table is built, so the
             // cases before it still reach the real system calls.
             kill_fails_with(EPERM);
             telvar_signal_process(getpid(), ticks, SIGUSR1);
         },
         TELVAR_ERROR_PERMISSION, "Permission denied"},
        {[&] {
             // An errno without a kind of its own counts as an input/output failure, and the
             // message then names the signal and the pid.
             kill_fails_with(EIO);
             telvar_signal_process(getpid(), ticks, SIGUSR1);
         },
         TELVAR_ERROR_IO,
         "Signal " + std::to_string(SIGUSR1) + " to process " + std::to_string(getpid()) +
             " failed: Input/output error"},
        // A host's own message gets the kind its opening words name.
        {[] { telvar_set_error("Permission denied: %d", 5); }, TELVAR_ERROR_PERMISSION,
         "Permission denied: 5"},
        {[] { telvar_set_error("Failed to open %s", "/x"); }, TELVAR_ERROR_IO, "Failed to open /x"},
        {[] { telvar_set_error("Out of memory"); }, TELVAR_ERROR_NO_MEMORY, "Out of memory"},
        {[] { telvar_set_error("the host's own words"); }, TELVAR_ERROR_OTHER,
         "the host's own words"},
    };
    for (const failure& f : cases) {
        f.call();
        // Puts the real system calls back after each case, so a failing kill cannot leak into the
        // next one.
        tv::io::sys() = tv::io::default_sys();
        EXPECT_EQ(telvar_last_error(), f.message);
        EXPECT_EQ(telvar_last_error_code(), f.code) << f.message;
    }
    telvar_cleanup();
}

TEST(Library, PlatformIsLinux) { EXPECT_EQ(telvar_platform(), 0); }

// Makes the n-th allocation fail (counting from 1).
int s_fail_at = 0;
int s_allocs = 0;
// The counter rises before the comparison, so the first allocation is number 1 and a target of 0
// matches none. Allocations after the failed one succeed again. A test must reset the counter
// before it installs this hook.
void* failing_alloc(size_t n) {
    if (++s_allocs == s_fail_at) return nullptr;
    return std::malloc(n);
}

TEST(Library, AQueryWhoseBufferFailedReturnsItsFallbackWhileOthersWork) {
    // A copy, not a reference: assigning it back after init restores the hooks, so just the setup
    // sees the failure.
    auto saved = strbuf_alloc_hooks();
    s_allocs = 0;
    s_fail_at = 3;  // the memory query's buffer, third in setup order
    strbuf_alloc_hooks().alloc = failing_alloc;
    EXPECT_EQ(telvar_init(), 0);
    strbuf_alloc_hooks() = saved;
    EXPECT_TRUE(library_initialized());
    EXPECT_EQ(s_buf_mem.data, nullptr);
    // Repeated because the failure lasts: a later query does not retry the allocation, and the CPU
    // query beside it still returns its full object.
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(telvar_memory(), "{}");
        EXPECT_EQ(tvtest::parse_json(telvar_cpu()).size(), 7u);
    }
    // Fixed after a new cleanup and init.
    telvar_cleanup();
    // No explicit init is needed here: the query sets the library up again, this time with working
    // allocation.
    EXPECT_EQ(tvtest::parse_json(telvar_memory()).size(), 6u);
    telvar_cleanup();
}

TEST(Library, EveryQueryHasItsFallbackWhenItsBufferHasNoStorage) {
    auto saved = strbuf_alloc_hooks();
    // Every allocation during setup fails, yet init still completes. The hooks are back before the
    // first query, so each fallback comes from the storage missing since setup.
    strbuf_alloc_hooks().alloc = [](size_t) -> void* { return nullptr; };
    telvar_init();
    strbuf_alloc_hooks() = saved;
    // The fallback keeps the shape of the normal answer, an empty object or an empty list, so a
    // caller can parse it as usual.
    EXPECT_STREQ(telvar_snapshot(), "{}");
    EXPECT_STREQ(telvar_cpu(), "{}");
    EXPECT_STREQ(telvar_memory(), "{}");
    EXPECT_STREQ(telvar_disks(), "[]");
    EXPECT_STREQ(telvar_network(), "[]");
    EXPECT_STREQ(telvar_processes(0, 0), "[]");
    EXPECT_STREQ(telvar_process_tree(0), "[]");
    EXPECT_STREQ(telvar_gpu(), "{}");
    EXPECT_STREQ(telvar_system(), "{}");
    EXPECT_STREQ(telvar_battery(), "{}");
    EXPECT_STREQ(telvar_history(0, 10), "[]");
    EXPECT_STREQ(telvar_cpu_core_history(10), "[]");
    telvar_cleanup();
}

}  // namespace

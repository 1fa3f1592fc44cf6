// Micro benchmarks on synthetic data: JSON escaping, writing and sorting a
// 2048-process list, and the process walk, list and tree over a fake /proc of
// 2048 processes. They run in a process of their own (telvar_bench_micro):
// the fake pids fill the collector's counter table for the life of the process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/strbuf.h"
#include "io/reader.h"
#include "processes/process.h"
#include "telvar.h"

namespace {

// ---------------------------------------------------------------- texts

const char* typical_command() {
    return "/usr/bin/python3 -m gunicorn --workers 4 --bind 127.0.0.1:8000 app.wsgi:application";
}

// A long but plain command line, like a JVM's class path (1023 bytes).
const char* long_plain_command() {
    // The string is built on the first call and never changed afterwards, so the returned pointer
    // stays valid for later callers, including synthetic_records().
    static std::string s = [] {
        std::string t = "/usr/lib/jvm/java-17/bin/java -Xmx2g -cp ";
        while (t.size() < 1023) t += "/opt/app/lib/module.jar:";
        // The loop overshoots: 41 bytes of prefix plus 41 pieces of 24 bytes make 1025, which is
        // cut back to exactly 1023.
        t.resize(1023);
        return t;
    }();
    return s.c_str();
}

// Well-formed UTF-8 that is mostly outside ASCII.
const char* unicode_text() {
    static std::string s = [] {
        std::string t;
        while (t.size() < 1000) t += "Grüße aus Köln — 東京 🚀 ";
        // Left uncut, unlike the other long texts: trimming to a fixed size could split a
        // multi-byte character and make the text malformed. The piece is 34 bytes, so the loop
        // ends at 30 pieces, 1020 bytes.
        return t;
    }();
    return s.c_str();
}

// Everything that needs work: quotes, backslashes, control bytes, Latin-1 and
// broken UTF-8 bytes, mixed in with text (1023 bytes).
const char* hostile_text() {
    static std::string s = [] {
        // The piece must hold no zero byte, since both the append below and the strlen() in
        // BM_EscapeJson would stop there. The last sequence is a valid four-byte character; \xc3(
        // and \xe2\x82 are a broken and a truncated one.
        static const char piece[] =
            "\"q\" \\b\\ \x01\x02\x1b[31m \t\n\r caf\xe9 \xff\xfe \xc3( \xe2\x82 \xf0\x9f\x9a\x80 ";
        std::string t;
        while (t.size() < 1023) t += piece;
        t.resize(1023);
        return t;
    }();
    return s.c_str();
}

// The worst case: every byte becomes a six-byte \u escape (1023 bytes).
const char* control_bytes() {
    // Parentheses matter here: they select the count-and-character constructor. At six bytes of
    // output each, the 1023 bytes become 6138.
    static std::string s(1023, '\x1f');
    return s.c_str();
}

// Takes a function rather than a string, so a text is built when its benchmark runs, and before
// the timed loop starts.
void BM_EscapeJson(benchmark::State& state, const char* (*text)()) {
    const char* t = text();
    size_t n = std::strlen(t);
    strbuf b;
    strbuf_init(&b, 16384);
    for (auto _ : state) {
        // Without the reset each iteration would append to the last one's output, and out_bytes
        // would grow with the iteration count.
        strbuf_reset(&b);
        strbuf_append_escaped_json(&b, t);
        benchmark::DoNotOptimize(b.data);
    }
    // Throughput is counted in input bytes, so texts that expand differently can be compared; the
    // output size of one pass is reported separately below. The length must be read before
    // strbuf_free().
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["out_bytes"] = static_cast<double>(b.len);
    strbuf_free(&b);
}
BENCHMARK_CAPTURE(BM_EscapeJson, typical_command, typical_command);
BENCHMARK_CAPTURE(BM_EscapeJson, long_plain_1023, long_plain_command);
BENCHMARK_CAPTURE(BM_EscapeJson, unicode, unicode_text);
BENCHMARK_CAPTURE(BM_EscapeJson, hostile_1023, hostile_text);
BENCHMARK_CAPTURE(BM_EscapeJson, control_1023, control_bytes);

// ---------------------------------------------------------------- records

// 2048 records shaped like a busy machine's: mostly short command lines, some
// long, some with text that needs escaping.
const std::vector<telvar_proc_t>& synthetic_records() {
    // Built once and shared read-only by the serialize and sort benchmarks, so both work on
    // identical data and the building falls outside their loops.
    static std::vector<telvar_proc_t> recs = [] {
        std::vector<telvar_proc_t> v(TELVAR_MAX_PROCS);
        static const char* const users[] = {"root", "www-data", "postgres", "1000"};
        static const char* const states[] = {"sleeping", "running", "disk sleep", "unknown"};
        for (int i = 0; i < TELVAR_MAX_PROCS; ++i) {
            telvar_proc_t& p = v[static_cast<size_t>(i)];
            // Clears the whole record first, so fields not set below are zero rather than
            // leftovers.
            std::memset(&p, 0, sizeof p);
            p.pid = 1 + i * 7;
            p.ppid = i < 2 ? 0 : 1 + (i % 97) * 7;
            std::snprintf(p.name, sizeof p.name, "worker-%d", i);
            // Of each ten records one gets the long plain text, one the hostile text cut to 1000
            // bytes, one a bracketed kernel-thread name, and seven the short command with a serial
            // number that keeps them distinct.
            switch (i % 10) {
                case 0: std::snprintf(p.command, sizeof p.command, "%s", long_plain_command()); break;
                case 1: std::snprintf(p.command, sizeof p.command, "%.1000s", hostile_text()); break;
                case 2: std::snprintf(p.command, sizeof p.command, "[kworker/%d:1-events]", i); break;
                default:
                    std::snprintf(p.command, sizeof p.command, "%s --serial %d", typical_command(), i);
            }
            // User and status both cycle with i % 4, so they stay paired: root is always sleeping
            // and 1000 is always unknown.
            std::snprintf(p.user, sizeof p.user, "%s", users[i % 4]);
            std::snprintf(p.status, sizeof p.status, "%s", states[i % 4]);
            // Scatters the values over 0.0 to 99.9 so that the CPU sort gets unordered input: i =
            // 100 gives 3700 % 1000 = 700, hence 70.0. The pattern repeats after 1000 records, so
            // the list also contains ties.
            p.cpu_percent = (i * 37 % 1000) / 10.0;
            p.memory_bytes = 4096ull * static_cast<uint64_t>(1000 + i * 13);
            p.memory_percent = (i % 500) / 100.0;
            p.threads = 1 + i % 32;
            p.read_bytes_sec = static_cast<uint64_t>(i) * 512;
            p.write_bytes_sec = static_cast<uint64_t>(i % 7) * 4096;
        }
        return v;
    }();
    return recs;
}

void BM_SerializeProcessList2048(benchmark::State& state) {
    const auto& recs = synthetic_records();
    strbuf b;
    strbuf_init(&b, 32768);
    for (auto _ : state) {
        strbuf_reset(&b);
        strbuf_append(&b, "[");
        for (size_t i = 0; i < recs.size(); ++i) {
            // The comma goes before each record except the first, which leaves no trailing comma
            // to remove.
            if (i) strbuf_append(&b, ",");
            strbuf_append(&b, "{");
            serialize_proc_fields(&b, &recs[i]);
            strbuf_append(&b, "}");
        }
        strbuf_append(&b, "]");
        benchmark::DoNotOptimize(b.data);
    }
    state.counters["json_bytes"] = static_cast<double>(b.len);
    // Here the bytes are output bytes. Multiplying the last length by the iterations is right
    // because each pass writes the same records.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.len));
    strbuf_free(&b);
}
BENCHMARK(BM_SerializeProcessList2048)->Unit(benchmark::kMicrosecond);

// Copy and sort the way the queries do: whole records through qsort.
void BM_SortProcesses2048(benchmark::State& state, int (*cmp)(const void*, const void*)) {
    const auto& recs = synthetic_records();
    std::vector<telvar_proc_t> scratch(recs.size());
    for (auto _ : state) {
        // qsort() works in place, so a fresh copy is needed per iteration; otherwise later passes
        // would sort data already in order. The copy is therefore part of the measured time.
        std::memcpy(scratch.data(), recs.data(), recs.size() * sizeof(telvar_proc_t));
        std::qsort(scratch.data(), scratch.size(), sizeof(telvar_proc_t), cmp);
        benchmark::DoNotOptimize(scratch.data());
    }
}
BENCHMARK_CAPTURE(BM_SortProcesses2048, cpu, cmp_proc_cpu)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SortProcesses2048, name, cmp_proc_name)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- fake /proc

// A fake /proc of 2048 processes shaped like a real tree: two kernel roots,
// kernel threads, services under init, one wide fan of workers, one chain
// deeper than the tree writes, and a few orphans whose parent is gone.
class FakeProc {
public:
    // The tree is built on the first call and shared by the benchmarks that follow. As a
    // function-local static it is destroyed at normal program exit, which removes the directory.
    static FakeProc& get() {
        static FakeProc f;
        return f;
    }
    bool ok() const { return ok_; }
    const char* root() const { return root_.c_str(); }
    // FTW_DEPTH visits a directory's contents before the directory itself, as remove() fails on
    // one that is not empty. FTW_PHYS keeps the walk from following symbolic links.
    ~FakeProc() {
        if (!root_.empty())
            nftw(root_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); },
                 64, FTW_DEPTH | FTW_PHYS);
    }

private:
    FakeProc() {
        // Prefers the memory-backed directory, so that disk speed weighs less on the figures.
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(base) + "/telvar-bench-XXXXXX";
        // mkdtemp() replaces the X characters in place, hence the writable data(). On failure
        // root_ stays empty and the destructor removes nothing.
        if (!mkdtemp(tmpl.data())) return;
        // Set before build(), so a tree left half-built by a failure is still removed by the
        // destructor.
        root_ = tmpl;
        ok_ = build();
    }

    bool write(const std::string& rel, const std::string& text) {
        std::string path = root_ + rel;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        // A short write counts as failure. The :: is needed because this member function hides the
        // system call of the same name.
        bool good = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return good;
    }

    // Creates one pid directory with its four files. A pid used twice makes mkdir() fail and so
    // ends the build.
    bool process(int pid, int ppid, const std::string& name, const std::string& cmdline, int uid) {
        std::string dir = "/proc/" + std::to_string(pid);
        if (mkdir((root_ + dir).c_str(), 0755) != 0) return false;
        char stat[1024];
        // The numbers derive from the pid, so they vary between processes but are the same on each
        // run. Pid 1234 gets 234 and 44 CPU ticks, 3 threads, start time 3702 and 534 resident
        // pages. The arguments must stay in the order of the format.
        std::snprintf(stat, sizeof stat,
                      "%d (%s) S %d %d %d 0 -1 4194560 1200 0 3 0 %d %d 0 0 20 0 %d 0 %d 12345678 %d "
                      "1 1 0 0 0 0 0 0 0 0 0 0 0 0 17 %d 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
                      pid, name.c_str(), ppid, pid, pid, pid % 500, pid % 70, 1 + pid % 8, pid * 3,
                      200 + pid % 900, pid % 15);
        char status[2048];
        // The uid fills the four Uid columns and the four Gid columns alike; the pid fills Tgid,
        // Pid and the four namespace lines.
        std::snprintf(status, sizeof status,
                      "Name:\t%s\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t%d\nNgid:\t0\nPid:\t%d\n"
                      "PPid:\t%d\nTracerPid:\t0\nUid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\nFDSize:\t64\n"
                      "Groups:\t\nNStgid:\t%d\nNSpid:\t%d\nNSpgid:\t%d\nNSsid:\t%d\nVmPeak:\t   12000 kB\n"
                      "VmSize:\t   12000 kB\nVmLck:\t       0 kB\nVmPin:\t       0 kB\nVmHWM:\t    3000 kB\n"
                      "VmRSS:\t    3000 kB\nRssAnon:\t     500 kB\nRssFile:\t    2500 kB\n"
                      "RssShmem:\t       0 kB\nVmData:\t     400 kB\nVmStk:\t     132 kB\n"
                      "VmExe:\t      20 kB\nVmLib:\t    1800 kB\nVmPTE:\t      48 kB\nVmSwap:\t       0 kB\n"
                      "HugetlbPages:\t       0 kB\nCoreDumping:\t0\nTHP_enabled:\t1\nThreads:\t1\n"
                      "SigQ:\t0/96345\nSigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\n"
                      "SigBlk:\t0000000000000000\nSigIgn:\t0000000000001000\nSigCgt:\t0000000000000000\n"
                      "CapInh:\t0000000000000000\nCapPrm:\t000001ffffffffff\nCapEff:\t000001ffffffffff\n"
                      "CapBnd:\t000001ffffffffff\nCapAmb:\t0000000000000000\nNoNewPrivs:\t0\n"
                      "Seccomp:\t0\nSeccomp_filters:\t0\nSpeculation_Store_Bypass:\tthread vulnerable\n"
                      "Cpus_allowed:\tffff\nCpus_allowed_list:\t0-14\nMems_allowed:\t1\n"
                      "Mems_allowed_list:\t0\nvoluntary_ctxt_switches:\t10\nnonvoluntary_ctxt_switches:\t1\n",
                      name.c_str(), pid, pid, ppid, uid, uid, uid, uid, uid, uid, uid, uid, pid, pid, pid,
                      pid);
        char io[512];
        std::snprintf(io, sizeof io,
                      "rchar: %d\nwchar: %d\nsyscr: 10\nsyscw: 5\nread_bytes: %d\nwrite_bytes: %d\n"
                      "cancelled_write_bytes: 0\n",
                      pid * 100, pid * 50, pid * 4096, pid * 512);
        // The && chain stops at the first failed write. The cmdline text is passed as a
        // std::string because it contains zero bytes that a C string would lose.
        return write(dir + "/stat", stat) && write(dir + "/cmdline", cmdline) &&
               write(dir + "/status", status) && write(dir + "/io", io);
    }

    // Ends each word with a zero byte, the layout of /proc/PID/cmdline: "/sbin/init" and "splash"
    // give 11 + 7 = 18 bytes. Kernel threads pass an empty text instead.
    static std::string args(std::initializer_list<std::string> words) {
        std::string s;
        for (const auto& w : words) s += w + '\0';
        return s;
    }

    bool build() {
        if (mkdir((root_ + "/proc").c_str(), 0755) != 0) return false;
        if (!write("/proc/stat", "cpu  100000 500 40000 900000 3000 0 700 0 0 0\n") ||
            !write("/proc/meminfo", "MemTotal:       24000000 kB\nMemFree:        20000000 kB\n"
                                    "MemAvailable:   22000000 kB\nCached:          1000000 kB\n"
                                    "SwapTotal:             0 kB\nSwapFree:              0 kB\n"))
            return false;
        // Pids are handed out in sequence from 1, so the order of the steps below fixes who gets
        // which: 3 to 302 are kernel threads, 303 to 502 services, 503 to 1302 pool workers, 1303
        // to 1402 the chain and 1403 to 1422 orphans. Changing a loop count shifts the later
        // ranges.
        int pid = 1;
        bool good = process(pid++, 0, "systemd", args({"/sbin/init", "splash"}), 0);
        good = good && process(pid++, 0, "kthreadd", "", 0);
        for (int i = 0; good && i < 300; ++i)
            good = process(pid++, 2, "kworker/" + std::to_string(i) + ":0-events", "", 0);
        // Taken before the loop advances pid, because the fan, the chain and the final fill
        // compute their parents from it.
        const int first_service = pid;
        for (int i = 0; good && i < 200; ++i)
            good = process(pid++, 1, "service-" + std::to_string(i),
                           args({"/usr/sbin/service-" + std::to_string(i), "--foreground",
                                 "--config=/etc/service.conf"}),
                           i % 3 == 0 ? 0 : 33);
        for (int i = 0; good && i < 800; ++i)
            good = process(pid++, first_service, "pool-worker",
                           args({"pool-worker", "--id", std::to_string(i), "\"quoted\" caf\xe9"}), 33);
        int parent = first_service + 1;
        for (int i = 0; good && i < 100; ++i) {
            // The pid is not advanced here, as the next line still needs it: each link becomes the
            // parent of the next, starting under the second service.
            good = process(pid, parent, "chain", args({"chain", std::to_string(i)}), 1000);
            parent = pid++;
        }
        // Parents from 30000 up lie above the pids created here, so these processes refer to a
        // parent that does not exist.
        for (int i = 0; good && i < 20; ++i)
            good = process(pid++, 30000 + i, "orphan", args({"orphan"}), 1000);
        // Fills up to TELVAR_MAX_PROCS processes, spread over 190 services from the third one on.
        // The last argument cycles through 0, 100, 200, 300 and 400 bytes to vary the command line
        // length.
        for (int i = 0; good && pid <= TELVAR_MAX_PROCS; ++i)
            good = process(pid++, first_service + 2 + i % 190, "child",
                           args({"/usr/bin/child", "-v", std::string(i % 5 * 100, 'x')}), 0);
        return good;
    }

    bool ok_ = false;
    std::string root_;
};

// Runs a benchmark with the library's file reads pointed at the fake /proc.
template <typename Body>
void on_fake_proc(benchmark::State& state, Body body) {
    // The first call builds the tree, before any timing. If that failed, the body never runs and
    // the caller's counter stays 0.
    FakeProc& fake = FakeProc::get();
    if (!fake.ok()) {
        state.SkipWithError("could not build the fake /proc tree");
        return;
    }
    tv::io::set_root(fake.root());
    body();  // warm: the first reading only fills the counter table
    for (auto _ : state) body();
    tv::io::set_root("");
}

void BM_CollectProcessesFake2048(benchmark::State& state) {
    // Static because an array of this many records is too large to put on the stack with
    // confidence.
    static telvar_proc_t recs[TELVAR_MAX_PROCS];
    int32_t n = 0;
    on_fake_proc(state, [&] {
        // The memory total is the fake MemTotal of 24000000 kB in bytes; keep the two in step. The
        // ull suffix keeps the product from overflowing an int.
        telvar_collect_processes(recs, &n, TELVAR_MAX_PROCS, 24000000ull * 1024, 1.0);
        benchmark::DoNotOptimize(n);
    });
    state.counters["procs"] = n;
}
BENCHMARK(BM_CollectProcessesFake2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessListFake2048(benchmark::State& state) {
    size_t len = 0;
    // The strlen() is inside the timed body, so its scan of the text is part of the result. The
    // length kept is that of the last pass.
    on_fake_proc(state, [&] { len = std::strlen(telvar_processes(0, 0)); });
    state.counters["json_bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_ProcessListFake2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessTreeFake2048(benchmark::State& state) {
    size_t len = 0;
    on_fake_proc(state, [&] { len = std::strlen(telvar_process_tree(0)); });
    state.counters["json_bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_ProcessTreeFake2048)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Supplies main(), which runs the benchmarks registered above. A filter that leaves out the fake
// ones also avoids building their tree.
BENCHMARK_MAIN();

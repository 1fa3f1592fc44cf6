// Feeds arbitrary bytes through the file root as one kernel file and checks
// that the query reading it still returns valid JSON (and so valid UTF-8).
// Built once per target; TELVAR_FUZZ_TARGET names the file.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "io/reader.h"
#include "io/sys.h"
#include "telvar.h"

namespace {

std::string s_root;

void put(const std::string& rel, const void* data, size_t n) {
    std::filesystem::path p = s_root + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}
void put(const std::string& rel, const std::string& text) { put(rel, text.data(), text.size()); }

int fake_statvfs(const char*, struct statvfs* out) {
    std::memset(out, 0, sizeof *out);
    out->f_frsize = 4096;
    out->f_blocks = 1000;
    out->f_bavail = 250;
    return 0;
}

// One loopback interface, so /proc/net/dev lines have a record to match.
struct sockaddr_in s_lo_addr;
struct ifaddrs s_lo;
char s_lo_name[] = "lo";
int fake_getifaddrs(struct ifaddrs** out) {
    s_lo_addr.sin_family = AF_INET;
    s_lo_addr.sin_addr.s_addr = htonl(0x7f000001);
    s_lo.ifa_next = nullptr;
    s_lo.ifa_name = s_lo_name;
    s_lo.ifa_addr = reinterpret_cast<struct sockaddr*>(&s_lo_addr);
    *out = &s_lo;
    return 0;
}
void fake_freeifaddrs(struct ifaddrs*) {}

// A small, ordinary machine that each target changes one file of.
void write_baseline() {
    put("/proc/stat", "cpu  10 0 10 100 0 0 0 0 0 0\ncpu0 10 0 10 100 0 0 0 0\nintr 1\n");
    put("/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\ncpu MHz\t\t: 1000.0\ncpu cores\t: 1\n");
    put("/proc/meminfo", "MemTotal: 1000 kB\nMemFree: 500 kB\nMemAvailable: 600 kB\n");
    put("/proc/vmstat", "pswpin 1\npswpout 2\n");
    put("/proc/loadavg", "0.50 0.25 0.10 1/20 300\n");
    for (const char* r : {"cpu", "memory", "io"})
        put(std::string("/proc/pressure/") + r,
            "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
            "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
    put("/sys/class/hwmon/hwmon0/name", "chip\n");
    put("/sys/class/hwmon/hwmon0/temp1_input", "40000\n");
    put("/proc/mounts", "/dev/sda1 / ext4 rw 0 0\n");
    // The mounted partition, so its line reaches the rate code.
    put("/proc/diskstats", "   8       1 sda1 1 0 2 0 1 0 2 0 0 0 0\n");
    put("/proc/net/dev", "h1\nh2\n    lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
    // The partition and the interface as sysfs shows them, and one mount.
    put("/sys/class/block/sda1/size", "2048\n");
    put("/sys/class/net/lo/ifindex", "1\n");
    put("/proc/self/mountinfo", "28 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n");
    // 1's parent is 3, 3's is 2 and 2's is 1: a loop of parents, which the
    // pid_stat target opens or closes through 2's parent field.
    put("/proc/1/stat", "1 (init) S 3 1 1 0 -1 0 0 0 0 0 5 5 0 0 20 0 1 0 100 1000 10\n");
    put("/proc/3/stat", "3 (mid) S 2 1 1 0 -1 0 0 0 0 0 2 2 0 0 20 0 1 0 150 1000 10\n");
    put("/proc/1/status", "Name:\tinit\nUid:\t0\t0\t0\t0\n");
    put("/proc/1/io", "read_bytes: 100\nwrite_bytes: 200\n");
    put("/proc/1/cmdline", std::string("/sbin/init\0splash\0", 18));
    put("/proc/2/stat", "2 (child) R 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 200 1000 10\n");
    put("/proc/2/status", "Uid:\t1000\n");
    put("/etc/os-release", "PRETTY_NAME=\"Test OS\"\n");
    put("/sys/class/power_supply/BAT0/type", "Battery\n");
    put("/sys/class/power_supply/BAT0/status", "Discharging\n");
    put("/sys/class/power_supply/BAT0/capacity", "50\n");
    put("/sys/class/power_supply/BAT0/energy_now", "1000000\n");
    put("/sys/class/power_supply/BAT0/power_now", "500000\n");
    put("/sys/class/drm/card0/device/gpu_busy_percent", "10\n");
    put("/sys/class/drm/card0/device/mem_info_vram_total", "1024\n");
    put("/sys/class/drm/card0/device/hwmon/hwmon0/temp1_input", "45000\n");
    put("/gpu/line", "Fake GPU, 10, 1024, 512, 40, 1.0, 20.5\n");
    put("/gpu/nvidia-smi", "#!/bin/sh\ncat \"$(dirname \"$0\")/line\"\n");
    chmod((s_root + "/gpu/nvidia-smi").c_str(), 0755);
}

// A known input of the target's file and what the query must make of it:
// run once at start, so a target whose file never reaches its parser fails
// instead of fuzzing nothing. When `before` is set, it is read first and the
// input a little later, for files that only show through a rate.
struct probe {
    const char* before;
    std::string input;
    bool (*check)(const nlohmann::json&);
};

struct target {
    const char* name;
    const char* file;  // relative to the root
    const char* (*queries[3])();
    probe check;
};

const char* processes() { return telvar_processes(0, 2); }  // by pid: 1, then 2
const char* tree() { return telvar_process_tree(0); }
const char* process_two() { return telvar_process(2); }

const nlohmann::json& second_process(const nlohmann::json& list) { return list.at(1); }

const target s_targets[] = {
    {"cpuinfo", "/proc/cpuinfo", {telvar_cpu, nullptr},
     {nullptr, "processor\t: 0\nmodel name\t: Probe CPU\ncpu MHz\t\t: 1234.5\n",
      [](const nlohmann::json& j) { return j.at("name") == "Probe CPU" && j.at("frequency_mhz") == 1234.5; }}},
    {"stat", "/proc/stat", {telvar_cpu, processes},
     {nullptr, "cpu  1 1 1 1\ncpu0 1 1 1 1\ncpu1 1 1 1 1\ncpu2 1 1 1 1\nintr 0\n",
      [](const nlohmann::json& j) { return j.at("per_core").size() == 3; }}},
    {"meminfo", "/proc/meminfo", {telvar_memory, telvar_memory_detail},
     {nullptr, "MemTotal:       2048 kB\nMemAvailable:   1024 kB\n",
      [](const nlohmann::json& j) { return j.at("total") == 2097152 && j.at("used") == 1048576; }}},
    {"vmstat", "/proc/vmstat", {telvar_memory_detail, nullptr},
     {nullptr, "pgpgin 5\npswpin 3\npswpout 0\n",
      [](const nlohmann::json& j) { return j.at("swap_in_bytes_total") == 3 * sysconf(_SC_PAGESIZE); }}},
    {"loadavg", "/proc/loadavg", {telvar_load, nullptr},
     {nullptr, "4.25 3.00 2.00 5/99 1\n",
      [](const nlohmann::json& j) { return j.at("load_1") == 4.25 && j.at("tasks_total") == 99; }}},
    {"stat_load", "/proc/stat", {telvar_load, nullptr},
     {nullptr, "cpu  1 1 1 1\ncpu0 1 1 1 1\ncpu1 1 1 1 1\ncpu2 1 1 1 1\nintr 0\nctxt 42\n",
      [](const nlohmann::json& j) { return j.at("cpu_mhz").size() == 3 && j.at("context_switches_total") == 42; }}},
    {"pressure", "/proc/pressure/cpu", {telvar_load, nullptr},
     {nullptr, "some avg10=1.25 avg60=0.50 avg300=0.25 total=77\n",
      [](const nlohmann::json& j) { return j.at("pressure").at("cpu").at("some_total_us") == 77; }}},
    {"hwmon_label", "/sys/class/hwmon/hwmon0/temp1_label", {telvar_sensors, nullptr},
     {nullptr, "Pro be\n",
      [](const nlohmann::json& j) { return j.at("temperatures").at(0).at("label") == "Pro be"; }}},
    {"mounts", "/proc/mounts", {telvar_disks, nullptr},
     {nullptr, "/dev/sdb1 /mnt/pr\\040obe ext4 rw 0 0\n",
      [](const nlohmann::json& j) { return j.at(0).at("mount") == "/mnt/pr obe"; }}},
    {"diskstats", "/proc/diskstats", {telvar_disks, telvar_block_devices},
     {"   8       1 sda1 1 0 0 0 1 0 0 0 0 0 0\n", "   8       1 sda1 1 0 2048 0 1 0 0 0 0 0 0\n",
      [](const nlohmann::json& j) { return j.at(0).at("read_bytes_sec") > 0; }}},
    {"net_dev", "/proc/net/dev", {telvar_network, telvar_interfaces},
     {nullptr, "h1\nh2\n    lo: 4242 1 0 0 0 0 0 0 77 1 0 0 0 0 0 0\n",
      [](const nlohmann::json& j) { return j.at(0).at("total_recv") == 4242 && j.at(0).at("total_sent") == 77; }}},
    {"mountinfo", "/proc/self/mountinfo", {telvar_filesystems, nullptr},
     {nullptr, "36 1 8:2 / /mnt/pr\\040obe ro - ext4 /dev/sdb1 rw\n",
      [](const nlohmann::json& j) { return j.at(0).at("mount") == "/mnt/pr obe" && j.at(0).at("read_only") == true; }}},
    {"pid_stat", "/proc/2/stat", {processes, tree, process_two},
     {nullptr, "2 (pro be) R 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 7 0 200 1000 10\n",
      [](const nlohmann::json& j) {
          const auto& p = second_process(j);
          return p.at("name") == "pro be" && p.at("threads") == 7 && p.at("status") == "running";
      }}},
    {"pid_status", "/proc/2/status", {processes, process_two},
     {nullptr, "Name:\tchild\nUid:\t4242424\t4242424\t4242424\t4242424\n",
      [](const nlohmann::json& j) { return second_process(j).at("user") == "4242424"; }}},
    {"pid_io", "/proc/2/io", {processes, process_two},
     {"read_bytes: 0\nwrite_bytes: 0\n", "read_bytes: 1000000\nwrite_bytes: 0\n",
      [](const nlohmann::json& j) { return second_process(j).at("read_bytes_sec") > 0; }}},
    {"pid_cmdline", "/proc/2/cmdline", {processes, process_two},
     {nullptr, std::string("probe\0arg\0", 10),
      [](const nlohmann::json& j) { return second_process(j).at("command") == "probe arg"; }}},
    {"pid_statm", "/proc/2/statm", {process_two, processes},
     {nullptr, "10 5 2 1 0 3 0\n",
      [](const nlohmann::json& j) {
          return j.at("memory").at("vms") == 10 * sysconf(_SC_PAGESIZE) &&
                 j.at("memory").at("data") == 3 * sysconf(_SC_PAGESIZE);
      }}},
    {"pid_smaps_rollup", "/proc/2/smaps_rollup", {process_two, nullptr},
     {nullptr, "Rss: 12 kB\nPss: 8 kB\nPrivate_Dirty: 4 kB\nSwap: 2 kB\n",
      [](const nlohmann::json& j) {
          const auto& m = j.at("memory");
          return m.at("pss") == 8192 && m.at("uss") == 4096 && m.at("swap") == 2048;
      }}},
    {"pid_cgroup", "/proc/2/cgroup", {process_two, nullptr},
     {nullptr, "4:memory:/\n0::/probe.slice\n",
      [](const nlohmann::json& j) { return j.at("cgroup") == "/probe.slice"; }}},
    {"os_release", "/etc/os-release", {telvar_system, nullptr},
     {nullptr, "NAME=x\nPRETTY_NAME=\"Probe OS\"\n",
      [](const nlohmann::json& j) { return j.at("os") == "Probe OS"; }}},
    {"power_supply", "/sys/class/power_supply/BAT0/status", {telvar_battery, nullptr},
     {nullptr, "Probing\n", [](const nlohmann::json& j) { return j.at("status") == "Probing"; }}},
    {"power_supply_number", "/sys/class/power_supply/BAT0/energy_now", {telvar_battery, nullptr},
     {nullptr, "3000000\n", [](const nlohmann::json& j) { return j.at("time_remaining_min") == 360; }}},
    {"drm", "/sys/class/drm/card0/device/gpu_busy_percent", {telvar_gpu, nullptr},
     {nullptr, "42\n",
      [](const nlohmann::json& j) { return j.at("usage_percent") == 42 && j.at("name") == "AMD/Intel DRM (card0)"; }}},
    {"gpu_tool_line", "/gpu/line", {telvar_gpu, nullptr},
     {nullptr, "Probe GPU, 1, 2, 3, 4, 5.0, 6\n",
      [](const nlohmann::json& j) { return j.at("name") == "Probe GPU" && j.at("vram_total") == 2097152; }}},
};

const target* s_target;

[[noreturn]] void fail(const char* what, const char* text) {
    std::fprintf(stderr, "%s from %s: %s\n", what, s_target->name, text);
    std::abort();
}

void run_probe() {
    const probe& p = s_target->check;
    if (p.before) {
        put(s_target->file, p.before, std::strlen(p.before));
        s_target->queries[0]();
        usleep(20000);  // a rate needs more than the 1 ms floor
    }
    put(s_target->file, p.input);
    const char* text = s_target->queries[0]();
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) fail("invalid JSON", text);
    if (!p.check(j)) fail("probe input not seen", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/telvar-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    s_root = tmpl;
    for (const target& t : s_targets)
        if (std::strcmp(t.name, TELVAR_FUZZ_TARGET) == 0) s_target = &t;
    if (!s_target) std::abort();
    write_baseline();
    tv::io::set_root(s_root.c_str());
    auto& sys = tv::io::sys();
    sys.statvfs = fake_statvfs;
    sys.getifaddrs = fake_getifaddrs;
    sys.freeifaddrs = fake_freeifaddrs;
    static std::string tool = s_root + "/gpu/nvidia-smi";
    // Only the GPU targets run the fake tool; the others read DRM files.
    bool tool_target = std::strcmp(s_target->name, "gpu_tool_line") == 0;
    sys.gpu_tool_paths[0] = tool_target ? tool.c_str() : "/nonexistent/nvidia-smi";
    sys.gpu_tool_paths[1] = "/nonexistent/nvidia-smi";
    telvar_init();
    run_probe();
    std::atexit([] {
        telvar_cleanup();
        std::error_code ec;
        std::filesystem::remove_all(s_root, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    put(s_target->file, data, size);
    for (auto query : s_target->queries) {
        if (!query) continue;
        const char* text = query();
        // The parser rejects invalid UTF-8 too, inside strings and out.
        if (!nlohmann::json::accept(text)) fail("invalid JSON", text);
    }
    return 0;
}

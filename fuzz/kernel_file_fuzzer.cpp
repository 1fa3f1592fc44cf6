// Feeds arbitrary bytes through the file root as one kernel file and checks
// that the query reading it still returns valid JSON (and so valid UTF-8).
// Built once per target; TELVAR_FUZZ_TARGET names the file.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/timex.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "collectors/interfaces.h"
#include "collectors/net_metrics.h"
#include "io/reader.h"
#include "io/sys.h"
#include "telvar.h"

namespace {

// Builds a scratch tree of kernel files under a temporary root, points the library's file root and
// system-call table at it, and turns the fuzzer's bytes into one changed file, directory or fake
// kernel answer before running the target's queries. Start-up picks one row of the target table,
// writes the baseline and an optional fixture over it, saves the files the row may change, then
// initialises the library and runs the row's known probe. Later inputs take the same path as the
// probe, and each answer must be valid JSON. The fakes and the placing functions share file-level
// variables, so an input must be placed before a query runs.
std::string s_root;

// The root and rel are joined as plain strings, so rel must begin with a slash. Joining them as
// paths would let an absolute rel replace the root and write to the real machine. Truncating means
// a short input leaves no tail of a longer one.
void put(const std::string& rel, const void* data, size_t n) {
    std::filesystem::path p = s_root + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}
// Passes the string's own length, so NUL bytes inside it reach the file. A bare literal is cut at
// its first NUL when it becomes a std::string, so content with NULs needs an explicit length.
void put(const std::string& rel, const std::string& text) { put(rel, text.data(), text.size()); }

// Succeeds with the same figures for whatever path is asked, so mount points an input invents
// still get sizes: 1000 blocks of 4096 bytes make 4096000 in total, and 250 blocks make 1024000
// available.
int fake_statvfs(const char*, struct statvfs* out) {
    // Fields not set below, such as f_bfree, then read as zero instead of the caller's stack
    // contents, which keeps runs repeatable.
    std::memset(out, 0, sizeof *out);
    out->f_frsize = 4096;
    out->f_blocks = 1000;
    out->f_bavail = 250;
    return 0;
}

// One loopback interface, so /proc/net/dev lines have a record to match.
struct sockaddr_in s_lo_addr;
// One static record serves each call, so the list is never allocated and must not reach the real
// freeifaddrs.
struct ifaddrs s_lo;
char s_lo_name[] = "lo";
// Fills the record afresh and hands out its address. Flags and netmask stay zero, and the null
// next pointer ends the list after this one entry.
int fake_getifaddrs(struct ifaddrs** out) {
    s_lo_addr.sin_family = AF_INET;
    s_lo_addr.sin_addr.s_addr = htonl(0x7f000001);
    s_lo.ifa_next = nullptr;
    s_lo.ifa_name = s_lo_name;
    s_lo.ifa_addr = reinterpret_cast<struct sockaddr*>(&s_lo_addr);
    *out = &s_lo;
    return 0;
}
// Pairs with fake_getifaddrs: the real function would call free on static storage.
void fake_freeifaddrs(struct ifaddrs*) {}

// The socket diagnostics: byte 0 of the input picks the table (tcp, tcp6,
// udp, udp6, unix) whose answer the rest is, given in one recv; every other
// table answers with the end of its dump.
std::string s_diag_answer;
// Index of the table the input answers for. The -1 of an empty input matches none of the indexes 0
// to 4 that fake_sendmsg sets, so each dump is then just its end.
int s_diag_table = -1;
// Written by fake_sendmsg and read by fake_recv, so the reply depends on the request sent last.
int s_diag_asking = -1;
// Lets the input's answer go out once per request. Later receives get the end of the dump, so a
// reader that loops until NLMSG_DONE stops even when the fuzzed answer holds no end.
bool s_diag_sent = false;
// A complete end message: a 16-byte header plus 4 zero bytes of payload, which is the length of 20
// that NLMSG_LENGTH(4) gives.
std::string diag_done() {
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_LENGTH(4);
    h.nlmsg_type = NLMSG_DONE;
    std::string s(reinterpret_cast<const char*>(&h), sizeof h);
    return s + std::string(4, '\0');
}
// The number is only a token. The send, receive and close fakes ignore it, so no kernel socket is
// behind it.
int fake_socket(int, int, int) { return 999; }
// Fails as a kernel that forbids the socket would, errno included, which sends the library to its
// /proc/net reading.
int refused_socket(int, int, int) {
    errno = EACCES;
    return -1;
}
// Works out which table is wanted from the first two bytes after the netlink header, family and
// protocol. It expects header and request together in the first buffer, and reports that buffer's
// whole length as sent.
ssize_t fake_sendmsg(int, const struct msghdr* msg, int) {
    const auto* req = static_cast<const uint8_t*>(msg->msg_iov[0].iov_base) + NLMSG_HDRLEN;
    int udp = req[1] == IPPROTO_UDP ? 2 : 0;
    // The numbering must match the order tcp, tcp6, udp, udp6, unix used for byte 0. UDP over
    // AF_INET6, for example, is 2 + 1 = 3. AF_UNIX is tested first because its protocol does not
    // matter.
    s_diag_asking = req[0] == AF_UNIX ? 4 : udp + (req[0] == AF_INET6 ? 1 : 0);
    s_diag_sent = false;
    return static_cast<ssize_t>(msg->msg_iov[0].iov_len);
}
// Answers in the kernel's name: the sender address is a netlink one whose port id is zero, copied
// only as far as the caller's length allows. The return value is the answer's full length even
// when just cap bytes were copied, as a receive with MSG_TRUNC reports it.
ssize_t fake_recv(int, void* buf, size_t cap, int, struct sockaddr* from, socklen_t* len) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::memcpy(from, &kernel, std::min<size_t>(*len, sizeof kernel));
    std::string chunk = s_diag_asking == s_diag_table && !s_diag_sent ? s_diag_answer : diag_done();
    s_diag_sent = true;
    // An input of the picking byte alone leaves an empty answer. A return of zero would look like
    // a closed connection, so the end of the dump is sent instead.
    if (chunk.empty()) chunk = diag_done();
    std::memcpy(buf, chunk.data(), std::min(cap, chunk.size()));
    return static_cast<ssize_t>(chunk.size());
}
int fake_close(int) { return 0; }

// A small, ordinary machine that each target changes one file of.
void write_baseline() {
    put("/proc/stat", "cpu  10 0 10 100 0 0 0 0 0 0\ncpu0 10 0 10 100 0 0 0 0\nintr 1\n");
    put("/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\ncpu MHz\t\t: 1000.0\ncpu cores\t: 1\n");
    put("/proc/meminfo", "MemTotal: 1000 kB\nMemFree: 500 kB\nMemAvailable: 600 kB\n");
    // The same device and mount point appear in mountinfo and in process 1's mounts, so the
    // readers of the three files agree on one disk.
    put("/proc/mounts", "/dev/sda1 / ext4 rw 0 0\n");
    // The mounted partition, so its line reaches the rate code.
    put("/proc/diskstats", "   8       1 sda1 1 0 2 0 1 0 2 0 0 0 0\n");
    // The kernel's file opens with two heading lines, and h1 and h2 fill those places so the
    // interface is on the third.
    put("/proc/net/dev", "h1\nh2\n    lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
    // The partition and the interface as sysfs shows them, and one mount.
    put("/sys/class/block/sda1/size", "2048\n");
    put("/sys/class/net/lo/ifindex", "1\n");
    // The 8:1 here is the device number that diskstats gives for sda1, which ties the mount to its
    // counters.
    put("/proc/self/mountinfo", "28 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n");
    // 1's parent is 3, 3's is 2 and 2's is 1: a loop of parents, which the
    // pid_stat target opens or closes through 2's parent field.
    put("/proc/1/stat", "1 (init) S 3 1 1 0 -1 0 0 0 0 0 5 5 0 0 20 0 1 0 100 1000 10\n");
    // Process 3 has a stat file and nothing else, so the readers also meet a process with no
    // status, io or cmdline.
    put("/proc/3/stat", "3 (mid) S 2 1 1 0 -1 0 0 0 0 0 2 2 0 0 20 0 1 0 150 1000 10\n");
    put("/proc/1/status", "Name:\tinit\nUid:\t0\t0\t0\t0\n");
    put("/proc/1/io", "read_bytes: 100\nwrite_bytes: 200\n");
    // The length of 18 counts both NULs: 10 for the path, 1, 6 for splash, 1. Without it the text
    // would end after /sbin/init.
    put("/proc/1/cmdline", std::string("/sbin/init\0splash\0", 18));
    // The first 1 after the state R is the parent, which closes the loop 1, 3, 2, 1. An input with
    // 0 there gives a plain chain instead.
    put("/proc/2/stat", "2 (child) R 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 200 1000 10\n");
    // Just one user id where the kernel writes four, and no name line.
    put("/proc/2/status", "Uid:\t1000\n");
    put("/etc/os-release", "PRETTY_NAME=\"Test OS\"\n");
    put("/proc/1/mounts", "/dev/sda1 / ext4 rw 0 0\n");
    put("/sys/devices/system/clocksource/clocksource0/available_clocksource", "tsc hpet\n");
    put("/sys/devices/system/clocksource/clocksource0/current_clocksource", "tsc\n");
    put("/proc/loadavg", "0.50 0.25 0.10 1/100 4242\n");
    put("/proc/vmstat", "pgpgin 10\npswpin 0\npswpout 0\n");
    for (const char* r : {"cpu", "memory", "io"})
        put(std::string("/proc/pressure/") + r,
            "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
    put("/sys/class/net/lo/address", "00:00:00:00:00:00\n");
    put("/sys/class/net/lo/mtu", "65536\n");
    put("/sys/class/net/lo/flags", "0x9\n");
    put("/sys/class/net/lo/operstate", "unknown\n");
    put("/sys/class/net/lo/speed", "1000\n");
    put("/sys/class/net/lo/duplex", "full\n");
    put("/sys/class/net/lo/carrier", "1\n");
    put("/sys/class/hwmon/hwmon0/name", "coretemp\n");
    // Sysfs gives temperatures in thousandths of a degree, so this is 45 °C.
    put("/sys/class/hwmon/hwmon0/temp1_input", "45000\n");
    put("/sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
    put("/sys/class/hwmon/hwmon0/temp1_max", "80000\n");
    put("/sys/class/hwmon/hwmon0/temp1_crit", "100000\n");
    put("/sys/class/hwmon/hwmon0/fan1_input", "1200\n");
    put("/sys/class/hwmon/hwmon0/fan1_label", "CPU fan\n");
    put("/sys/class/thermal/thermal_zone0/type", "acpitz\n");
    put("/sys/class/thermal/thermal_zone0/temp", "30000\n");
    put("/sys/class/thermal/thermal_zone0/trip_point_0_type", "critical\n");
    put("/sys/class/thermal/thermal_zone0/trip_point_0_temp", "105000\n");
    put("/sys/class/power_supply/BAT0/type", "Battery\n");
    put("/sys/class/power_supply/BAT0/status", "Discharging\n");
    put("/sys/class/power_supply/BAT0/capacity", "50\n");
    // Micro-units: 1000000 µWh at 500000 µW last 2 hours. The power_supply_number probe writes
    // 3000000 here, and 6 hours is the 360 minutes it expects.
    put("/sys/class/power_supply/BAT0/energy_now", "1000000\n");
    put("/sys/class/power_supply/BAT0/power_now", "500000\n");
    put("/sys/class/drm/card0/device/gpu_busy_percent", "10\n");
    put("/sys/class/drm/card0/device/mem_info_vram_total", "1024\n");
    put("/sys/class/drm/card0/device/hwmon/hwmon0/temp1_input", "45000\n");
    // The figures the fake tool prints. The third one is the memory total in MiB, as the
    // gpu_tool_line probe shows: 2 becomes 2097152 bytes.
    put("/gpu/line", "Fake GPU, 10, 1024, 512, 40, 1.0, 20.5\n");
    // Prints the line file next to the script, found through its own path, so an input changes the
    // tool's output without touching the script.
    put("/gpu/nvidia-smi", "#!/bin/sh\ncat \"$(dirname \"$0\")/line\"\n");
    // Files made through a stream have no execute bit, and the tool could not be started without
    // one.
    chmod((s_root + "/gpu/nvidia-smi").c_str(), 0755);
}

// A known input of the target's file and what the query must make of it:
// run once at start, so a target whose file never reaches its parser fails
// instead of fuzzing nothing. When `before` is set, it is read first and the
// input a little later, for files that only show through a rate.
struct probe {
    // Null when one reading is enough. Otherwise NUL-free text, since its length is taken with
    // strlen.
    const char* before;
    // A std::string with its own length, because command lines and netlink messages contain NUL
    // bytes.
    std::string input;
    // Receives the answer of the row's first query only, so that query must be the one that shows
    // the probe's figures.
    bool (*check)(const nlohmann::json&);
};

// One row of the table: where the input goes, which queries read it, and the probe that proves the
// way is open. Placement tries place first, then files, then file, so a row uses one of the three.
struct target {
    // Compared with TELVAR_FUZZ_TARGET at start, so a name must be unique in the table.
    const char* name;
    const char* file;  // relative to the root
    // Slots a row leaves out are null and skipped, but the first is called without a test and must
    // be set.
    const char* (*queries[4])();
    probe check;
    // A fixture tree (under tests/fixtures) copied over the baseline.
    const char* fixture = nullptr;
    // When set, the input's first byte picks one of these files (relative to
    // the root) and the rest is its content; the file picked before is put
    // back as it was.
    const char* const* files = nullptr;
    // Also the divisor that brings byte 0 into range. It must not exceed the 32 places of
    // s_originals, which is checked at start.
    size_t file_count = 0;
    // When set, places the input itself instead of writing it as a file.
    void (*place)(const uint8_t* data, size_t size) = nullptr;
};

const char* processes() { return telvar_processes(0, 2); }  // by pid: 1, then 2
const char* tree() { return telvar_process_tree(0); }
const char* process_two() { return telvar_process(2); }

// The metrics are text, not JSON: checked line by line here, "{}" when
// every line is a comment, a sample or the end.
bool valid_utf8(const std::string& t) {
    for (size_t i = 0; i < t.size();) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        // The leading bits give the sequence length: 0xe2 shifted right by 4 is 14, so three
        // bytes. A continuation byte in this place fits no pattern and gives 0.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // 0xc0 and 0xc1 could only begin an overlong form of an ASCII character. The length test
        // refuses a sequence cut off by the end of the text and keeps the loop below within
        // bounds.
        if (n == 0 || (n > 1 && c < 0xc2) || i + n > t.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(t[i + k]) & 0xc0) != 0x80) return false;
        i += n;
    }
    return true;
}
// Scans one sample by hand: a name, optional labels in braces, a space, and a value that runs to
// the end of the line. A timestamp after the value is refused, since strtod stops at the blank
// before it, and an empty line fails for want of a name.
bool sample_line(const std::string& line) {
    size_t i = 0;
    auto name_char = [](char c, bool first) {
        // The casts are needed because the character functions are undefined for negative values,
        // which bytes from 0x80 up can be as plain char.
        return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
               (!first && std::isdigit(static_cast<unsigned char>(c)));
    };
    while (i < line.size() && name_char(line[i], i == 0)) ++i;
    if (i == 0) return false;
    if (i < line.size() && line[i] == '{') {
        ++i;
        while (i < line.size() && line[i] != '}') {
            // Remembered so that the rule against a leading digit applies to the start of each
            // label name, not of the line.
            size_t start = i;
            while (i < line.size() && name_char(line[i], i == start)) ++i;
            // compare takes what is left when fewer than two characters remain, so a line cut off
            // after the label name fails here without reading past its end.
            if (i == start || line.compare(i, 2, "=\"") != 0) return false;
            // A backslash takes the next character with it, so an escaped quote does not end the
            // value. The extra step is checked against the line's end before it is used.
            for (i += 2; i < line.size() && line[i] != '"'; ++i)
                if (line[i] == '\\' && (++i >= line.size() || std::strchr("\\\"n", line[i]) == nullptr))
                    return false;
            if (i >= line.size()) return false;
            ++i;
            // Taken after a label wherever it stands, so a comma before the closing brace, as in
            // {a="b",}, is accepted.
            if (i < line.size() && line[i] == ',') ++i;
        }
        if (i >= line.size()) return false;
        ++i;
    }
    if (i >= line.size() || line[i] != ' ') return false;
    std::string value = line.substr(i + 1);
    if (value == "NaN" || value == "+Inf" || value == "-Inf") return true;
    char* end = nullptr;
    std::strtod(value.c_str(), &end);
    // The whole value must be a number: "12abc" leaves end at the a. The empty case needs its own
    // test because there end already points at the terminator.
    return !value.empty() && *end == '\0';
}
// The last exposition checked, for the probes of the node exporter's families.
std::string s_exposition;
// Probes put newlines around the line they want, so "\nname 42\n" matches neither the tail of a
// longer name nor the value 420.
bool exposition_has(const char* line) { return s_exposition.find(line) != std::string::npos; }

// Empty text passes here, which net_families relies on for a run that writes nothing;
// exposition_checked refuses it on its own.
bool exposition_ok(const std::string& t) {
    bool ok = valid_utf8(t) && (t.empty() || t.back() == '\n');
    for (size_t at = 0; ok && at < t.size();) {
        // The text is known to end in a newline, so the search succeeds from each line start, and
        // stepping one past it reaches the next line or the end.
        size_t nl = t.find('\n', at);
        std::string line = t.substr(at, nl - at);
        // Unit and end lines belong to OpenMetrics but are accepted in either format, since this
        // check is not told which one it reads.
        ok = line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0 ||
             line.rfind("# UNIT ", 0) == 0 || line == "# EOF" || sample_line(line);
        if (!ok) std::fprintf(stderr, "bad exposition line: %s\n", line.c_str());
        at = nl + 1;
    }
    return ok;
}
// Turns a text check into something the JSON checks understand: "{}" parses, and the failure text
// does not, so a bad exposition takes the same way out as broken JSON.
const char* exposition_checked(int format) {
    std::string t = telvar_metrics(format);
    // Kept because a probe's check is handed just the empty object and has to search the real text
    // through exposition_has.
    s_exposition = t;
    return !t.empty() && exposition_ok(t) ? "{}" : "not an exposition";
}
// The network families, written by their writers in both formats and both
// name sets and checked as expositions; the text of the node names as a
// JSON string, for the probe.
const char* net_families() {
    // Static because the caller gets a pointer into it. The text stays valid until the next call.
    static std::string out;
    std::string node_text;
    // Bit 0 of f chooses the format and bit 1 the name set, so the four rounds cover each pairing;
    // f = 2 is Prometheus text with the node names.
    for (int f = 0; f < 4; ++f) {
        strbuf b{};
        strbuf_init(&b, 4096);
        tv::Exposition e(&b, (f & 1) ? tv::expo_format::openmetrics : tv::expo_format::prometheus,
                         (f & 2) ? tv::expo_names::node : tv::expo_names::telvar);
        tv::write_interface_metrics(e);
        tv::write_netclass_metrics(e);
        tv::write_netstat_metrics(e);
        tv::write_sockstat_metrics(e);
        tv::write_softnet_metrics(e);
        tv::write_conntrack_metrics(e);
        tv::write_arp_metrics(e);
        tv::write_udp_queue_metrics(e);
        tv::write_bonding_metrics(e);
        tv::write_ipvs_metrics(e);
        e.finish();
        // Copied before the buffer is freed, with a null buffer taken as empty text.
        std::string t = b.data ? b.data : "";
        strbuf_free(&b);
        if (!exposition_ok(t)) return "not an exposition";
        // This round is kept because the lines the probes look for are written with node names in
        // that format.
        if (f == 2) node_text = t;
    }
    // As a JSON string the text passes the same parser as other answers, and shows gets it back
    // unescaped.
    out = nlohmann::json(node_text).dump();
    return out.c_str();
}
// The probe of the network targets: the node names' text holds this line.
template <const char* line>
bool shows(const nlohmann::json& j) {
    return j.get<std::string>().find(line) != std::string::npos;
}
const char* metrics_text() { return exposition_checked(0); }
const char* metrics_open() { return exposition_checked(1); }
// The node exporter's names, in both formats.
const char* node_text() { return exposition_checked(2); }
const char* node_open() { return exposition_checked(3); }

// The clock's discipline through the system-call seam: the input's first four
// bytes are adjtimex's answer, the rest the figures it fills in.
int s_timex_state = TIME_OK;
struct timex s_timex;
// Replaces the caller's structure with the input's, except modes, which is the caller's request
// and not part of the answer. The returned state is whatever the input gave, inside the kernel's
// range or not.
int fake_adjtimex(struct timex* t) {
    int modes = t->modes;
    *t = s_timex;
    t->modes = static_cast<unsigned>(modes);
    return s_timex_state;
}
// With fewer than four bytes the state stays TIME_OK and the bytes go to the structure. An input
// of 10 bytes gives 4 to the state and 6 to the structure. Fields past the input stay zero and
// bytes past the structure are ignored.
void place_timex(const uint8_t* data, size_t size) {
    s_timex_state = TIME_OK;
    // Without the reset, a short input would keep fields of the one before it and could not be
    // replayed alone.
    s_timex = {};
    if (size >= sizeof s_timex_state) {
        std::memcpy(&s_timex_state, data, sizeof s_timex_state);
        data += sizeof s_timex_state;
        size -= sizeof s_timex_state;
    }
    std::memcpy(&s_timex, data, std::min(size, sizeof s_timex));
}
// Laid out as place_timex reads it, state first. STA_NANO makes the offset nanoseconds, so 2500000
// is the 0.0025 seconds the probe looks for.
std::string timex_probe() {
    int state = TIME_OK;
    struct timex t = {};
    t.status = STA_NANO;
    t.offset = 2500000;
    t.tai = 37;
    return std::string(reinterpret_cast<const char*>(&state), sizeof state) +
           std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

const char* const kClockFiles[] = {
    "/sys/devices/system/clocksource/clocksource0/available_clocksource",
    "/sys/devices/system/clocksource/clocksource0/current_clocksource"};
const char* own_cgroup() { return telvar_cgroup(0); }
const char* all_cgroups() { return telvar_cgroups(0, 0); }

// The list is ordered by pid and limited to two, so item 1 is process 2, whose files the targets
// change. at throws when the item is missing, and nothing here catches it, so such a probe also
// stops start-up.
const nlohmann::json& second_process(const nlohmann::json& list) { return list.at(1); }

// Byte 0 modulo the list's length picks the entry, so moving or adding one changes which file an
// existing input reaches. The pressure probe's 2 means io.
const char* const kPressureFiles[] = {"/proc/pressure/cpu", "/proc/pressure/memory",
                                      "/proc/pressure/io"};
const char* const kNetFiles[] = {"/sys/class/net/lo/address", "/sys/class/net/lo/mtu",
                                 "/sys/class/net/lo/flags",   "/sys/class/net/lo/operstate",
                                 "/sys/class/net/lo/speed",   "/sys/class/net/lo/duplex",
                                 "/sys/class/net/lo/carrier", "/sys/class/net/lo/ifindex"};
const char* const kHwmonFiles[] = {
    "/sys/class/hwmon/hwmon0/name",      "/sys/class/hwmon/hwmon0/temp1_input",
    "/sys/class/hwmon/hwmon0/temp1_label", "/sys/class/hwmon/hwmon0/temp1_max",
    "/sys/class/hwmon/hwmon0/temp1_crit", "/sys/class/hwmon/hwmon0/fan1_input",
    "/sys/class/hwmon/hwmon0/fan1_label"};
const char* const kThermalFiles[] = {
    "/sys/class/thermal/thermal_zone0/type", "/sys/class/thermal/thermal_zone0/temp",
    "/sys/class/thermal/thermal_zone0/trip_point_0_type",
    "/sys/class/thermal/thermal_zone0/trip_point_0_temp"};
#define CG2 "/sys/fs/cgroup/app.slice/web.service/"
// Covers more than the group's own files: membership, mounts, the parent slice's limits and the
// online processors are listed too, so an input can also change how the group is found and which
// limit above it applies.
const char* const kCgroupV2Files[] = {
    CG2 "memory.current", "/proc/self/cgroup",       "/proc/self/mountinfo",
    CG2 "cpu.max",        CG2 "cpu.stat",            CG2 "cpu.pressure",
    CG2 "cpuset.cpus.effective", CG2 "io.stat",      CG2 "io.pressure",
    CG2 "memory.events",  CG2 "memory.high",         CG2 "memory.max",
    CG2 "memory.peak",    CG2 "memory.pressure",     CG2 "memory.stat",
    CG2 "memory.swap.current", CG2 "memory.swap.max", CG2 "pids.current",
    CG2 "pids.max",       CG2 "cgroup.procs",        "/sys/fs/cgroup/app.slice/cpu.max",
    "/sys/fs/cgroup/app.slice/memory.max", "/sys/devices/system/cpu/online"};
#undef CG2
#define CG1 "/sys/fs/cgroup/"
// Version 1 keeps its controllers in separate trees, so the same group docker/abc is listed under
// each. Entry 0 is the memory usage that the probe sets to 4321.
const char* const kCgroupV1Files[] = {
    CG1 "memory/docker/abc/memory.usage_in_bytes", "/proc/self/cgroup", "/proc/self/mountinfo",
    CG1 "memory/docker/abc/memory.limit_in_bytes",
    CG1 "memory/docker/abc/memory.max_usage_in_bytes",
    CG1 "memory/docker/abc/memory.memsw.limit_in_bytes",
    CG1 "memory/docker/abc/memory.memsw.usage_in_bytes",
    CG1 "memory/docker/abc/memory.stat", CG1 "memory/docker/abc/memory.soft_limit_in_bytes",
    CG1 "memory/docker/abc/memory.oom_control", CG1 "memory/docker/memory.limit_in_bytes",
    CG1 "cpu,cpuacct/docker/abc/cpu.stat", CG1 "cpu,cpuacct/docker/abc/cpu.cfs_period_us",
    CG1 "cpu,cpuacct/docker/abc/cpu.cfs_quota_us", CG1 "cpu,cpuacct/docker/abc/cpuacct.usage",
    CG1 "cpu,cpuacct/docker/cpu.cfs_quota_us", CG1 "cpuset/docker/abc/cpuset.effective_cpus",
    CG1 "cpuset/docker/abc/cpuset.cpus", CG1 "pids/docker/abc/pids.current",
    CG1 "pids/docker/abc/pids.max", CG1 "blkio/docker/abc/blkio.throttle.io_service_bytes",
    CG1 "blkio/docker/abc/blkio.throttle.io_service_bytes_recursive",
    CG1 "memory/docker/abc/cgroup.procs"};
#undef CG1
// Expands to two initialisers, for files and file_count, so it must be the place of both in a row.
// The list has to be a real array for the division to give its length.
#define FILES(list) list, sizeof list / sizeof list[0]
// The probe of a target with a file list: byte 0 picks the file.
std::string pick(char index, const char* content) { return std::string(1, index) + content; }

// The descriptor directory of process 2: one entry per line of the input,
// named by the line ('/' and NUL, which no name holds, made '_').
void place_fds(const uint8_t* data, size_t size) {
    std::filesystem::path dir = s_root + "/proc/2/fd";
    std::error_code ec;
    // Clears the names of the input before, so the descriptor count comes from this input alone.
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    std::string name;
    // The extra turn at i == size ends a last line that has no newline, and the size test comes
    // first so data is not read there. For "0\n1\n2" that turn creates the entry 2.
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != '\n') {
            // 255 bytes is the longest name a Linux directory entry can have; what follows on the
            // line is dropped.
            if (name.size() < 255) name += (data[i] == '/' || data[i] == 0) ? '_' : static_cast<char>(data[i]);
            continue;
        }
        // Empty names cannot be created, and the two dot names already exist as directories.
        // Repeated lines open the same file again, so they count once.
        if (!name.empty() && name != "." && name != "..") std::ofstream(dir / name).put('\0');
        name.clear();
    }
}

// Stores the answer for fake_recv to hand out later; nothing is written to disk. A first byte of 7
// gives 7 % 5 = 2, the udp table.
void place_diag(const uint8_t* data, size_t size) {
    s_diag_table = size ? data[0] % 5 : -1;
    s_diag_answer.assign(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);
}

// One TCP listener on port 8080 (inode 77, which process 2 holds on fd 3),
// and the end of the dump: the probe of the netlink parser.
std::string diag_probe() {
    inet_diag_msg m{};
    m.idiag_family = AF_INET;
    // The kernel's number for a listening TCP socket, written 0A in the /proc/net/tcp line of the
    // proc_net probe.
    m.idiag_state = 10;
    m.id.idiag_sport = htons(8080);
    m.id.idiag_src[0] = htonl(0x7f000001);
    m.idiag_inode = 77;
    nlmsghdr h{};
    // Header and body come to 16 + 72 = 88 bytes, a multiple of four, so the end message can
    // follow with no padding.
    h.nlmsg_len = NLMSG_LENGTH(sizeof m);
    h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // The picking byte, zero for tcp, which place_diag strips off before the messages are parsed.
    std::string s(1, '\0');
    s += std::string(reinterpret_cast<const char*>(&h), sizeof h);
    s += std::string(reinterpret_cast<const char*>(&m), sizeof m);
    return s + diag_done();
}

const char* files_two() { return telvar_open_files(2); }

const char* const kSockstatFiles[] = {"/proc/net/sockstat", "/proc/net/sockstat6"};
const char* const kConntrackFiles[] = {"/proc/net/stat/nf_conntrack",
                                       "/proc/sys/net/netfilter/nf_conntrack_count",
                                       "/proc/sys/net/netfilter/nf_conntrack_max"};
const char* const kUdpQueueFiles[] = {"/proc/net/udp", "/proc/net/udp6"};
#define NC "/sys/class/net/eth0/"
// Entry 0 is dev_id, where the probe's "0x2a" must come out as 42, which shows that the prefix is
// read as hexadecimal.
const char* const kNetclassFiles[] = {
    NC "dev_id",          NC "addr_assign_type", NC "carrier",     NC "carrier_changes",
    NC "carrier_up_count", NC "carrier_down_count", NC "dormant",   NC "flags",
    NC "ifindex",         NC "iflink",           NC "link_mode",   NC "mtu",
    NC "name_assign_type", NC "netdev_group",    NC "type",        NC "speed",
    NC "tx_queue_len",    NC "address",          NC "broadcast",   NC "duplex",
    NC "ifalias",         NC "operstate",        NC "statistics/rx_nohandler"};
#undef NC
// Entry 1 is the list of slaves. The probe cuts it to eth0, so the expected count of slaves is 1.
const char* const kBondingFiles[] = {"/sys/class/net/bonding_masters",
                                     "/sys/class/net/bond0/bonding/slaves",
                                     "/sys/class/net/bond0/lower_eth0/bonding_slave/mii_status",
                                     "/sys/class/net/bond0/lower_wlan0/bonding_slave/mii_status"};
const char* const kIpvsFiles[] = {"/proc/net/ip_vs_stats", "/proc/net/ip_vs"};
// These lines are template arguments of shows, which need arrays with static storage; a string
// literal cannot be one. The 42 here is the 2A of the probe's third line.
constexpr char kIpvsLine[] = "node_ipvs_connections_total 42\n";
constexpr char kBondingLine[] = "node_bonding_slaves{master=\"bond0\"} 1\n";
constexpr char kNetstatLine[] = "node_netstat_TcpExt_ListenDrops 42\n";
constexpr char kSnmpLine[] = "node_netstat_Tcp_InSegs 42\n";
constexpr char kSnmp6Line[] = "node_netstat_Udp6_InDatagrams 42\n";
// The file counts memory in pages: 42 × 4096 = 172032, so the line holds where a page is 4096
// bytes.
constexpr char kSockstatLine[] = "node_sockstat_TCP_mem_bytes 172032\n";
// Lines stand for processors and the second column for drops, so 0000002a on the second line is 42
// for cpu 1.
constexpr char kSoftnetLine[] = "node_softnet_dropped_total{cpu=\"1\"} 42\n";
constexpr char kConntrackLine[] = "node_nf_conntrack_stat_found 42\n";
constexpr char kArpLine[] = "node_arp_entries{device=\"probe0\"} 1\n";
// The queue column is tx:rx in hexadecimal, so 0000002a:00000000 is 42 waiting to be sent.
constexpr char kUdpQueueLine[] = "node_udp_queues{ip=\"v4\",queue=\"tx\"} 42\n";
constexpr char kNetclassLine[] = "node_network_device_id{device=\"eth0\"} 42\n";

const char* const kProcNetFiles[] = {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp",
                                     "/proc/net/udp6", "/proc/net/unix"};

// The rows, in the field order of target. Several share a file but differ in the query that comes
// first, because the probe checks only that one.
const target s_targets[] = {
    {"cpuinfo", "/proc/cpuinfo", {telvar_cpu, nullptr},
     {nullptr, "processor\t: 0\nmodel name\t: Probe CPU\ncpu MHz\t\t: 1234.5\n",
      [](const nlohmann::json& j) { return j.at("name") == "Probe CPU" && j.at("frequency_mhz") == 1234.5; }}},
    {"stat", "/proc/stat", {telvar_cpu, processes, telvar_load, metrics_text},
     {nullptr, "cpu  1 1 1 1\ncpu0 1 1 1 1\ncpu1 1 1 1 1\ncpu2 1 1 1 1\nintr 0\n",
      [](const nlohmann::json& j) { return j.at("per_core").size() == 3; }}},
    {"meminfo", "/proc/meminfo", {telvar_memory, telvar_memory_detail, metrics_open},
     {nullptr, "MemTotal:       2048 kB\nMemAvailable:   1024 kB\n",
      [](const nlohmann::json& j) { return j.at("total") == 2097152 && j.at("used") == 1048576; }}},
    {"stat_load", "/proc/stat", {telvar_load, nullptr},
     {nullptr, "cpu  1 1 1 1\ncpu0 1 1 1 1\ncpu1 1 1 1 1\ncpu2 1 1 1 1\nintr 0\nctxt 42\n",
      [](const nlohmann::json& j) { return j.at("cpu_mhz").size() == 3 && j.at("context_switches_total") == 42; }}},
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
          // The space inside the name matters: splitting the line at blanks would shift the later
          // fields, and threads would no longer be 7.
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
          // statm counts pages, so the figures are scaled by the running machine's page size. The
          // sixth number, 3, is the data segment.
          return j.at("memory").at("vms") == 10 * sysconf(_SC_PAGESIZE) &&
                 j.at("memory").at("data") == 3 * sysconf(_SC_PAGESIZE);
      }}},
    {"pid_smaps_rollup", "/proc/2/smaps_rollup", {process_two, nullptr},
     {nullptr, "Rss: 12 kB\nPss: 8 kB\nPrivate_Dirty: 4 kB\nSwap: 2 kB\n",
      [](const nlohmann::json& j) {
          // Unique memory is the sum of the private lines, and the input has only the 4 kB of
          // Private_Dirty, hence 4096.
          const auto& m = j.at("memory");
          return m.at("pss") == 8192 && m.at("uss") == 4096 && m.at("swap") == 2048;
      }}},
    {"pid_cgroup", "/proc/2/cgroup", {process_two, nullptr},
     {nullptr, "4:memory:/\n0::/probe.slice\n",
      [](const nlohmann::json& j) { return j.at("cgroup") == "/probe.slice"; }}},
    {"meminfo_detail", "/proc/meminfo", {telvar_memory_detail, metrics_text},
     {nullptr, "MemTotal: 2048 kB\nMemAvailable: 1024 kB\nDirty: 8 kB\nCommitLimit: 3 kB\n",
      [](const nlohmann::json& j) { return j.at("dirty") == 8192 && j.at("commit_limit") == 3072; }}},
    {"vmstat", "/proc/vmstat", {telvar_memory_detail, metrics_text},
     {"pswpin 0\npswpout 0\n", "pswpin 1000\npswpout 5\n",
      [](const nlohmann::json& j) {
          // Swap counters are in pages as well, so 1000 and 5 are multiplied by the page size.
          return j.at("swap_in_bytes_total") == 1000 * sysconf(_SC_PAGESIZE) &&
                 j.at("swap_out_bytes_total") == 5 * sysconf(_SC_PAGESIZE);
      }}},
    {"loadavg", "/proc/loadavg", {telvar_load, metrics_text},
     {nullptr, "1.50 0.75 0.25 3/456 789\n",
      [](const nlohmann::json& j) {
          return j.at("load_1") == 1.5 && j.at("tasks_running") == 3 && j.at("tasks_total") == 456;
      }}},
    {"pressure", "/proc/pressure/*", {telvar_load, metrics_text},
     {nullptr, pick(2, "some avg10=12.34 avg60=1.00 avg300=0.50 total=777\n"
                       "full avg10=0.00 avg60=0.00 avg300=0.00 total=9\n"),
      [](const nlohmann::json& j) {
          const auto& io = j.at("pressure").at("io");
          return io.at("some_avg10") == 12.34 && io.at("some_total_us") == 777;
      }},
     nullptr, FILES(kPressureFiles)},
    {"net_sys", "/sys/class/net/lo/*", {telvar_interfaces, metrics_text},
     {nullptr, pick(1, "9000\n"), [](const nlohmann::json& j) { return j.at(0).at("mtu") == 9000; }},
     nullptr, FILES(kNetFiles)},
    {"hwmon", "/sys/class/hwmon/hwmon0/*", {telvar_sensors, metrics_text, telvar_cpu},
     {nullptr, pick(2, "Probe\n"),
      [](const nlohmann::json& j) { return j.at("temperatures").at(0).at("label") == "Probe"; }},
     nullptr, FILES(kHwmonFiles)},
    {"thermal", "/sys/class/thermal/thermal_zone0/*", {telvar_sensors, metrics_text},
     {nullptr, pick(1, "42500\n"),
      [](const nlohmann::json& j) {
          // Searches by name because the baseline's hwmon temperature is in the same list. 42500
          // thousandths of a degree must read as 42.5.
          for (const auto& t : j.at("temperatures"))
              if (t.at("label") == "acpitz" || t.at("chip") == "acpitz") return t.at("current_c") == 42.5;
          return false;
      }},
     nullptr, FILES(kThermalFiles)},
    {"cgroup_v2", "/sys/fs/cgroup/... (v2)", {own_cgroup, all_cgroups, metrics_text},
     {nullptr, pick(0, "1234\n"),
      [](const nlohmann::json& j) { return j.at("memory").at("current") == 1234; }},
     "cgroup_v2_nested", FILES(kCgroupV2Files)},
    {"cgroup_v1", "/sys/fs/cgroup/... (v1)", {own_cgroup, all_cgroups, metrics_text},
     {nullptr, pick(0, "4321\n"),
      [](const nlohmann::json& j) { return j.at("memory").at("current") == 4321; }},
     "cgroup_v1_hybrid", FILES(kCgroupV1Files)},
    {"pid_fd", "/proc/2/fd/*", {process_two, nullptr},
     {nullptr, "0\n1\n2\n", [](const nlohmann::json& j) { return j.at("fds") == 3; }},
     nullptr, nullptr, 0, place_fds},
    {"sock_diag", "netlink answers (byte 0 picks the table)", {telvar_connections, files_two},
     {nullptr, diag_probe(),
      [](const nlohmann::json& j) {
          // Joins two sources: the port comes from the netlink answer, and descriptor 3 from the
          // link to socket 77 made at start.
          return j.at(0).at("local_port") == 8080 && j.at(0).at("processes").at(0).at("fd") == 3;
      }},
     nullptr, nullptr, 0, place_diag},
    {"proc_net", "/proc/net/{tcp,tcp6,udp,udp6,unix}", {telvar_connections, nullptr},
     {nullptr, pick(0, "  sl  local_address rem_address\n"
                       "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 77 1\n"),
      [](const nlohmann::json& j) { return j.at(0).at("local_port") == 8080; }},
     nullptr, FILES(kProcNetFiles)},
    {"netstat", "/proc/net/netstat", {net_families, metrics_text},
     {nullptr, "TcpExt: SyncookiesSent ListenDrops\nTcpExt: 1 42\n", shows<kNetstatLine>},
     "net_families"},
    {"snmp", "/proc/net/snmp", {net_families, metrics_text},
     {nullptr, "Ip: Forwarding\nIp: 1\nTcp: MaxConn InSegs\nTcp: -1 42\n", shows<kSnmpLine>},
     "net_families"},
    {"snmp6", "/proc/net/snmp6", {net_families, metrics_text},
     {nullptr, "Ip6InOctets 1\nUdp6InDatagrams    42\n", shows<kSnmp6Line>}, "net_families"},
    {"sockstat", "/proc/net/sockstat{,6} (byte 0 picks)", {net_families, metrics_text},
     {nullptr, pick(0, "sockets: used 1\nTCP: inuse 2 mem 42\n"), shows<kSockstatLine>},
     "net_families", FILES(kSockstatFiles)},
    {"softnet", "/proc/net/softnet_stat", {net_families, metrics_text},
     {nullptr, "00000001 00000000 00000000\n00000002 0000002a 00000000\n", shows<kSoftnetLine>},
     "net_families"},
    {"conntrack", "nf_conntrack stat, count and max (byte 0 picks)", {net_families, metrics_text},
     {nullptr, pick(0, "entries found\n00000001 0000002a\n"), shows<kConntrackLine>},
     "net_families", FILES(kConntrackFiles)},
    {"arp", "/proc/net/arp", {net_families, metrics_text},
     {nullptr, "IP address HW type Flags HW address Mask Device\n"
               "10.0.0.1 0x1 0x2 02:00:00:00:00:01 * probe0\n",
      shows<kArpLine>},
     "net_families"},
    {"udp_queues", "/proc/net/udp{,6} (byte 0 picks)", {net_families, metrics_text},
     {nullptr, pick(0, "  sl local rem st queues\n"
                       "   0: 00000000:14E9 00000000:0000 07 0000002a:00000000 00:00000000 0\n"),
      shows<kUdpQueueLine>},
     "net_families", FILES(kUdpQueueFiles)},
    {"netclass", "/sys/class/net/eth0/* (byte 0 picks)", {net_families, metrics_text},
     {nullptr, pick(0, "0x2a\n"), shows<kNetclassLine>}, "net_families", FILES(kNetclassFiles)},
    {"bonding", "bonding_masters, a bond's slaves and their link states (byte 0 picks)",
     {net_families, metrics_text},
     {nullptr, pick(1, "eth0\n"), shows<kBondingLine>}, "net_families", FILES(kBondingFiles)},
    {"ipvs", "/proc/net/ip_vs_stats, /proc/net/ip_vs (byte 0 picks)", {net_families, metrics_text},
     {nullptr, pick(0, "h1\nh2\n 2A 0 0 0 0\n"), shows<kIpvsLine>}, "net_families",
     FILES(kIpvsFiles)},
    {"pid_fdinfo", "/proc/2/fdinfo/3", {files_two, nullptr},
     {nullptr, "pos:\t42\nflags:\t0102\n",
      [](const nlohmann::json& j) {
          // The flags are octal. The 2 in 0102 is read and write access, shown as r+, and the 0100
          // beside it must not disturb that.
          return j.at("files").at(0).at("position") == 42 && j.at("files").at(0).at("mode") == "r+";
      }}},
    {"node_vmstat", "/proc/vmstat", {node_text, node_open},
     {nullptr, "pgfault 4242\nnr_dirty 7\noom_kill 3\n",
      [](const nlohmann::json&) {
          // nr_dirty is in the input but must not come out, so the probe also proves that the
          // fields are filtered.
          return exposition_has("\nnode_vmstat_pgfault 4242\n") && exposition_has("\nnode_vmstat_oom_kill 3\n") &&
                 !exposition_has("nr_dirty");
      }}},
    {"timex", "adjtimex's answer (state, then struct timex)", {node_text, metrics_open},
     {nullptr, timex_probe(),
      [](const nlohmann::json&) {
          return exposition_has("\nnode_timex_offset_seconds 0.0025\n") &&
                 exposition_has("\nnode_timex_tai_offset_seconds 37\n");
      }},
     nullptr, nullptr, 0, place_timex},
    {"node_meminfo", "/proc/meminfo", {node_text, metrics_open},
     {nullptr, "MemTotal: 2048 kB\nActive(anon): 4 kB\nHugePages_Total: 3\n",
      [](const nlohmann::json&) {
          // Covers both kinds of line: one in kB, which becomes bytes and loses the brackets in
          // its name, and one without a unit, which keeps its plain 3.
          return exposition_has("\nnode_memory_Active_anon_bytes 4096\n") &&
                 exposition_has("\nnode_memory_HugePages_Total 3\n");
      }}},
    {"node_diskstats", "/proc/diskstats", {node_text, metrics_open},
     {nullptr, "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n   8       1 sda1 1 0 2 0 1 0 2 0 0 0 0\n",
      [](const nlohmann::json&) {
          // The 16th figure after the name is the flush count. The partition sda1 is in the input
          // too and must be left out under these names.
          return exposition_has("\nnode_disk_flush_requests_total{device=\"sda\"} 16\n") &&
                 !exposition_has("node_disk_reads_completed_total{device=\"sda1\"}");
      }}},
    {"node_mounts", "/proc/1/mounts", {node_text, metrics_open},
     {nullptr, "/dev/sdb1 /pr\\040obe ext4 rw,ro 0 0\nproc /proc proc rw 0 0\n",
      [](const nlohmann::json&) {
          // \040 must turn into a space, and ro must be recognised even as the second option.
          return exposition_has("node_filesystem_readonly{device=\"/dev/sdb1\",fstype=\"ext4\",mountpoint=\"/pr obe\"} 1\n");
      }}},
    {"node_os_release", "/etc/os-release", {node_text, metrics_open},
     {nullptr, "NAME=\"Probe OS\"\nID=probe\nVERSION_ID=\"22.04\"\n",
      [](const nlohmann::json&) {
          // The version becomes the sample's value, and the missing ID_LIKE still gives an empty
          // label.
          return exposition_has("node_os_version{id=\"probe\",id_like=\"\",name=\"Probe OS\"} 22.04\n");
      }}},
    {"clocksource", "/sys/devices/system/clocksource/clocksource0/*", {node_text, metrics_open},
     {nullptr, pick(1, "probe\n"),
      [](const nlohmann::json&) {
          return exposition_has("node_time_clocksource_current_info{clocksource=\"probe\",device=\"0\"} 1\n");
      }},
     nullptr, FILES(kClockFiles)},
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

// Set once at start and then read without a null test, so nothing that uses it may run before the
// lookup.
const target* s_target;

// The files of a target with a file list as the baseline has them (absent:
// not there), and the one an input changed last.
std::string s_originals[32];
// Tells a file that was absent from one that was empty, since both are saved as empty text.
bool s_present[32];
// -1 until an input has changed a file of the list.
int s_changed = -1;

// Must run when baseline and fixture are both in place and before the first input, or changed
// content would be saved as the state to go back to. Rows without a list have a count of zero and
// save nothing.
void save_originals() {
    for (size_t i = 0; i < s_target->file_count; ++i) {
        std::ifstream in(s_root + s_target->files[i], std::ios::binary);
        s_present[i] = static_cast<bool>(in);
        s_originals[i].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
}

// The fuzzer's bytes as the target's file, or, with a file list, byte 0
// picking the file and the rest as its content.
void put_input(const void* data, size_t size) {
    if (s_target->place) {
        s_target->place(static_cast<const uint8_t*>(data), size);
        return;
    }
    if (!s_target->files) {
        // The same file is rewritten in full each time, so there is nothing to put back.
        put(s_target->file, data, size);
        return;
    }
    // Undoing the last change first means the tree differs from its starting state in one file at
    // most, so a failing input fails again when run alone. A file that was absent is removed,
    // because an empty one would be read differently.
    if (s_changed >= 0) {
        std::string rel = s_target->files[s_changed];
        if (s_present[s_changed])
            put(rel, s_originals[s_changed]);
        else
            std::filesystem::remove(s_root + rel);
    }
    // With no picking byte, the restored tree itself is the input. s_changed keeps its value, and
    // restoring that file once more does no harm.
    if (size == 0) return;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // With the eight files of kNetFiles, a first byte of 9 picks entry 1, the mtu. A lone byte
    // makes the picked file empty.
    s_changed = static_cast<int>(bytes[0] % s_target->file_count);
    put(s_target->files[s_changed], bytes + 1, size - 1);
}

// Aborting is what makes the fuzzer record the input. abort skips the atexit handler, so the
// scratch tree stays on disk for a look.
[[noreturn]] void fail(const char* what, const char* text) {
    std::fprintf(stderr, "%s from %s: %s\n", what, s_target->name, text);
    std::abort();
}

// Uses the same placing and query calls as the fuzzing itself, so a pass shows the whole way from
// bytes to answer is open.
void run_probe() {
    const probe& p = s_target->check;
    if (p.before) {
        put_input(p.before, std::strlen(p.before));
        // The answer is dropped; the call is made so the library has earlier counters to compare
        // the next reading with.
        s_target->queries[0]();
        usleep(20000);  // a rate needs more than the 1 ms floor
    }
    put_input(p.input.data(), p.input.size());
    const char* text = s_target->queries[0]();
    // The last argument turns exceptions off: bad text gives a discarded value, which lets fail
    // print what the query returned.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) fail("invalid JSON", text);
    if (!p.check(j)) fail("probe input not seen", text);
}

}  // namespace

// Called by libFuzzer once, before the first input. The order is the point: tree and fakes first,
// then telvar_init, then the probe.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/telvar-fuzz-XXXXXX";
    // mkdtemp writes the chosen name into the array, so it cannot be a literal. A fresh directory
    // for each run keeps parallel fuzzers apart.
    if (!mkdtemp(tmpl)) std::abort();
    s_root = tmpl;
    for (const target& t : s_targets)
        if (std::strcmp(t.name, TELVAR_FUZZ_TARGET) == 0) s_target = &t;
    if (!s_target) std::abort();
    write_baseline();
    // Copied after the baseline so that its files win, while baseline files it does not have
    // remain.
    if (s_target->fixture) {
        std::filesystem::copy(std::string(TELVAR_FIXTURES) + "/" + s_target->fixture, s_root,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
    }
    // Has to come before save_originals, which indexes the fixed arrays without a bound of its
    // own.
    if (s_target->file_count > sizeof s_originals / sizeof s_originals[0]) std::abort();
    save_originals();
    tv::io::set_root(s_root.c_str());
    auto& sys = tv::io::sys();
    sys.statvfs = fake_statvfs;
    sys.adjtimex = fake_adjtimex;
    sys.getifaddrs = fake_getifaddrs;
    sys.freeifaddrs = fake_freeifaddrs;
    // Static because the table takes a bare pointer into the string, and queries use it long after
    // this function has returned.
    static std::string tool = s_root + "/gpu/nvidia-smi";
    // Only the GPU targets run the fake tool; the others read DRM files.
    bool tool_target = std::strcmp(s_target->name, "gpu_tool_line") == 0;
    sys.gpu_tool_paths[0] = tool_target ? tool.c_str() : "/nonexistent/nvidia-smi";
    sys.gpu_tool_paths[1] = "/nonexistent/nvidia-smi";
    // The machine's own NVIDIA library would answer before the files do.
    sys.gpu_library = "/nonexistent/libnvidia-ml.so.1";
    // The socket targets: process 2 holds socket 77 on descriptor 3; the
    // netlink conversation is the fuzzer's, or refused for /proc/net.
    bool diag = std::strcmp(s_target->name, "sock_diag") == 0;
    bool proc_net = std::strcmp(s_target->name, "proc_net") == 0;
    // pid_fdinfo belongs here as well: its input is the fdinfo of descriptor 3, which needs an
    // open descriptor 3 to go with it.
    if (diag || proc_net || std::strcmp(s_target->name, "pid_fdinfo") == 0) {
        std::filesystem::create_directories(s_root + "/proc/2/fd");
        // The link points at nothing; its text is what counts. The 77 must equal the inode in the
        // netlink and /proc/net probes for the socket to find its owner.
        std::filesystem::create_symlink("socket:[77]", s_root + "/proc/2/fd/3");
        put("/proc/2/comm", "child\n");
        sys.socket = diag ? fake_socket : refused_socket;
        sys.sendmsg = fake_sendmsg;
        sys.recvfrom = fake_recv;
        sys.close = fake_close;
    }
    telvar_init();
    run_probe();
    // Cleanup goes first, while the tree still exists. s_root was constructed before this
    // registration, so it is destroyed after the handler has run.
    std::atexit([] {
        telvar_cleanup();
        // With an error code the removal cannot throw during exit, where an exception would end
        // the process abnormally.
        std::error_code ec;
        std::filesystem::remove_all(s_root, ec);
    });
    return 0;
}

// Places the input once and lets each of the row's queries read it, so they are all tested against
// the same tree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    put_input(data, size);
    for (auto query : s_target->queries) {
        if (!query) continue;
        const char* text = query();
        // The parser rejects invalid UTF-8 too, inside strings and out.
        if (!nlohmann::json::accept(text)) fail("invalid JSON", text);
    }
    return 0;
}

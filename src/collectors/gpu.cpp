// One graphics adapter, from the NVIDIA management library, the NVIDIA tool
// or the DRM class files.
#include "collectors/gpu.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <ctime>

#include "io/parse.h"
#include "io/reader.h"
#include "io/sys.h"

namespace tv {
namespace {

// The tool runs while every other query waits on the library lock, so a
// tool that hangs (a wedged driver) is given this long to print its line
// before it is killed and the DRM files are used instead.
constexpr int kToolTimeoutMs = 3000;

constexpr const char* kToolQuery =
    "--query-gpu=name,utilization.gpu,memory.total,memory.used,temperature.gpu,"
    "driver_version,power.draw";
constexpr const char* kToolFormat = "--format=csv,noheader,nounits";

long now_ms() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads the tool's first line as fgets would (through the newline, or
// cap - 1 bytes, or what came before end of file). False when nothing came,
// or when the line was not complete by the deadline.
bool read_first_line(int fd, char* line, size_t cap) noexcept {
    const long deadline = now_ms() + kToolTimeoutMs;
    size_t got = 0;
    while (got + 1 < cap) {
        long left = deadline - now_ms();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = ::read(fd, line + got, cap - 1 - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return false;
        if (n == 0) break;
        const char* nl = static_cast<const char*>(std::memchr(line + got, '\n', n));
        got += static_cast<size_t>(n);
        if (nl) {
            got = static_cast<size_t>(nl - line) + 1;
            break;
        }
    }
    line[got] = '\0';
    return got > 0;
}

// The first line is all the library wants; a tool still running (more
// adapters to print, or hung) is killed so no child outlives the call.
void reap(pid_t pid) noexcept {
    int status;
    pid_t r;
    do r = ::waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r != 0) return;  // reaped, or already reaped by the host (ECHILD)
    ::kill(pid, SIGKILL);
    do r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
}

// Runs exactly the checked file, without a shell, with its output on a
// pipe, error output discarded and no other descriptor of the host open.
bool run_tool(const char* path, char* line, size_t cap) noexcept {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    bool ready = posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                                  O_WRONLY, 0) == 0 &&
                 posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
    char* argv[] = {const_cast<char*>("nvidia-smi"), const_cast<char*>(kToolQuery),
                    const_cast<char*>(kToolFormat), nullptr};
    pid_t pid = -1;
    bool started = ready && posix_spawn(&pid, path, &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (!started) {
        ::close(fds[0]);
        return false;
    }
    bool got = read_first_line(fds[0], line, cap);
    ::close(fds[0]);
    reap(pid);
    return got;
}

// strtok's rule without its hidden state: runs of commas separate fields,
// so empty fields are skipped. Null when no token is left.
char* next_token(char*& p) noexcept {
    while (*p == ',') ++p;
    if (!*p) return nullptr;
    char* start = p;
    while (*p && *p != ',') ++p;
    if (*p) *p++ = '\0';
    return start;
}

// One CSV line: name, utilisation %, memory total MiB, memory used MiB,
// temperature °C, driver version, power W. False when the name is empty.
bool parse_tool_line(char* line, telvar_gpu_t* out) noexcept {
    char* p = line;
    char* tok[7];
    for (char*& t : tok) t = next_token(p);

    char name[128] = {};
    if (tok[0]) io::copy_text(name, sizeof name, tok[0]);
    io::trim_ws(name);
    if (!name[0]) return false;
    char driver[64] = {};
    if (tok[5]) io::copy_text(driver, sizeof driver, tok[5]);
    io::trim_ws(driver);

    // "nan" or "inf" would not be JSON numbers; they count as no value.
    auto number = [](const char* t) {
        double v = t ? std::strtod(t, nullptr) : 0.0;
        return std::isfinite(v) ? v : 0.0;
    };
    auto mib = [](const char* t) {
        return t ? static_cast<uint64_t>(std::strtoll(t, nullptr, 10)) << 20 : uint64_t{0};
    };
    std::snprintf(out->name, sizeof out->name, "%.127s", name);
    out->usage_percent = number(tok[1]);
    out->vram_total = mib(tok[2]);
    out->vram_used = mib(tok[3]);
    out->temperature_c = number(tok[4]);
    if (driver[0]) std::snprintf(out->driver, sizeof out->driver, "%.63s", driver);
    out->power_watts = number(tok[6]);
    return true;
}

// The few entry points of the NVIDIA management library that one reading
// uses, declared from its documented interface. Every call returns 0 on
// success; the temperature sensor of the GPU die is sensor 0.
using nvml_return = int;
using nvml_device = struct nvml_device_opaque*;
struct nvml_utilization {
    unsigned int gpu;
    unsigned int memory;
};
struct nvml_memory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};
constexpr nvml_return kNvmlSuccess = 0;
constexpr int kNvmlTemperatureGpu = 0;
// The library refuses smaller buffers for the driver version (80) and the
// name (96 on current drivers).
constexpr unsigned kNvmlTextSize = 128;

struct nvml_calls {
    nvml_return (*init)();
    nvml_return (*shutdown)();
    nvml_return (*device_count)(unsigned int*);
    nvml_return (*handle_by_index)(unsigned int, nvml_device*);
    nvml_return (*name)(nvml_device, char*, unsigned int);
    nvml_return (*utilization)(nvml_device, nvml_utilization*);
    nvml_return (*memory)(nvml_device, nvml_memory*);
    nvml_return (*temperature)(nvml_device, int, unsigned int*);
    nvml_return (*power)(nvml_device, unsigned int*);
    nvml_return (*driver_version)(char*, unsigned int);
};

// The library stays loaded and initialised from the first reading to
// telvar_cleanup, so a reading costs a few calls rather than a process. A
// library that is absent, incomplete or fails to initialise is not tried
// again before then.
enum class nvml_state { untried, ready, unusable };
nvml_state s_nvml_state = nvml_state::untried;
void* s_nvml_handle;
nvml_calls s_nvml;

template <typename F>
bool bind(void* handle, const char* symbol, F& fn) noexcept {
    void* p = io::sys().dlsym(handle, symbol);
    fn = reinterpret_cast<F>(p);
    return p != nullptr;
}

bool bind_all(void* h, nvml_calls& c) noexcept {
    return bind(h, "nvmlInit_v2", c.init) && bind(h, "nvmlShutdown", c.shutdown) &&
           bind(h, "nvmlDeviceGetCount_v2", c.device_count) &&
           bind(h, "nvmlDeviceGetHandleByIndex_v2", c.handle_by_index) &&
           bind(h, "nvmlDeviceGetName", c.name) &&
           bind(h, "nvmlDeviceGetUtilizationRates", c.utilization) &&
           bind(h, "nvmlDeviceGetMemoryInfo", c.memory) &&
           bind(h, "nvmlDeviceGetTemperature", c.temperature) &&
           bind(h, "nvmlDeviceGetPowerUsage", c.power) &&
           bind(h, "nvmlSystemGetDriverVersion", c.driver_version);
}

bool nvml_ready() noexcept {
    if (s_nvml_state != nvml_state::untried) return s_nvml_state == nvml_state::ready;
    s_nvml_state = nvml_state::unusable;
    const char* name = io::sys().gpu_library;
    void* handle = name ? io::sys().dlopen(name, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!handle) return false;
    nvml_calls calls{};
    if (!bind_all(handle, calls) || calls.init() != kNvmlSuccess) {
        io::sys().dlclose(handle);
        return false;
    }
    s_nvml_handle = handle;
    s_nvml = calls;
    s_nvml_state = nvml_state::ready;
    return true;
}

enum class reading { filled, no_adapter, failed };

// The first adapter, in the tool's units: whole MiB of memory (the tool
// prints MiB), whole percent and degrees, watts from milliwatts. A figure the
// adapter does not offer stays 0, as the tool's not-available marker does.
reading from_nvml(telvar_gpu_t* out) noexcept {
    if (!nvml_ready()) return reading::failed;
    unsigned int count = 0;
    if (s_nvml.device_count(&count) != kNvmlSuccess) return reading::failed;
    if (count == 0) return reading::no_adapter;
    nvml_device device = nullptr;
    if (s_nvml.handle_by_index(0, &device) != kNvmlSuccess) return reading::failed;
    char text[kNvmlTextSize] = {};
    if (s_nvml.name(device, text, sizeof text) != kNvmlSuccess) return reading::failed;
    text[sizeof text - 1] = '\0';
    io::trim_ws(text);
    if (!text[0]) return reading::failed;
    std::snprintf(out->name, sizeof out->name, "%.127s", text);

    nvml_utilization busy;
    if (s_nvml.utilization(device, &busy) == kNvmlSuccess) out->usage_percent = busy.gpu;
    nvml_memory memory;
    if (s_nvml.memory(device, &memory) == kNvmlSuccess) {
        out->vram_total = memory.total >> 20 << 20;
        out->vram_used = memory.used >> 20 << 20;
    }
    unsigned int figure;
    if (s_nvml.temperature(device, kNvmlTemperatureGpu, &figure) == kNvmlSuccess)
        out->temperature_c = figure;
    if (s_nvml.power(device, &figure) == kNvmlSuccess) out->power_watts = figure / 1000.0;
    std::memset(text, 0, sizeof text);
    if (s_nvml.driver_version(text, sizeof text) == kNvmlSuccess) {
        text[sizeof text - 1] = '\0';
        io::trim_ws(text);
        if (text[0]) std::snprintf(out->driver, sizeof out->driver, "%.63s", text);
    }
    return reading::filled;
}

bool from_tool(telvar_gpu_t* out) noexcept {
    const char* path = nullptr;
    for (const char* candidate : io::sys().gpu_tool_paths) {
        if (candidate && ::access(candidate, X_OK) == 0) {
            path = candidate;
            break;
        }
    }
    if (!path) return false;
    char line[256];
    return run_tool(path, line, sizeof line) && parse_tool_line(line, out);
}

// The first number of a small attribute file, as one fscanf would read it.
bool read_u64(const char* path, uint64_t& out) noexcept {
    char buf[64];
    if (io::read_file(path, buf, sizeof buf) < 0) return false;
    const char* p = buf;
    return io::scan_u64(p, out);
}

bool read_i64(const char* path, int64_t& out) noexcept {
    char buf[64];
    if (io::read_file(path, buf, sizeof buf) < 0) return false;
    const char* p = buf;
    return io::scan_i64(p, out);
}

// Only the first hwmon entry is tried; millidegrees in temp1_input.
void read_drm_temperature(const char* device, telvar_gpu_t* out) noexcept {
    char hwmon[1024];
    std::snprintf(hwmon, sizeof hwmon, "%s/hwmon", device);
    io::DirReader dir(hwmon);
    if (!dir.ok()) return;
    while (const char* entry = dir.next()) {
        if (!io::starts_with(entry, "hwmon")) continue;
        char path[2048];
        std::snprintf(path, sizeof path, "%.1024s/%.32s/temp1_input", hwmon, entry);
        int64_t milli;
        if (read_i64(path, milli) && milli > 0) out->temperature_c = milli / 1000.0;
        return;
    }
}

// The first card (not a connector such as card0-DP-1) that offers a busy
// percentage supplies the reading.
void from_drm(telvar_gpu_t* out) noexcept {
    io::DirReader dir("/sys/class/drm");
    if (!dir.ok()) return;
    while (const char* entry = dir.next()) {
        if (!io::starts_with(entry, "card") || std::strchr(entry, '-')) continue;
        char device[256];
        std::snprintf(device, sizeof device, "/sys/class/drm/%.32s/device", entry);
        char path[1024];
        std::snprintf(path, sizeof path, "%s/gpu_busy_percent", device);
        char buf[64];
        if (io::read_file(path, buf, sizeof buf) < 0) continue;
        const char* p = buf;
        int64_t busy;
        if (io::scan_i64(p, busy)) out->usage_percent = static_cast<double>(static_cast<int>(busy));

        uint64_t bytes;
        std::snprintf(path, sizeof path, "%s/mem_info_vram_total", device);
        if (read_u64(path, bytes)) out->vram_total = bytes;
        std::snprintf(path, sizeof path, "%s/mem_info_vram_used", device);
        if (read_u64(path, bytes)) out->vram_used = bytes;

        std::snprintf(out->name, sizeof out->name, "AMD/Intel DRM (%.32s)", entry);
        std::snprintf(out->driver, sizeof out->driver, "amdgpu/i915");
        read_drm_temperature(device, out);
        return;
    }
}

}  // namespace
}  // namespace tv

void serialize_gpu(strbuf* b, const telvar_gpu_t* g) noexcept {
    strbuf_append(b, "{\"name\":\"");
    strbuf_append_escaped_json(b, g->name);
    strbuf_printf(b,
                  "\",\"usage_percent\":%.2f,\"vram_total\":%llu,\"vram_used\":%llu,"
                  "\"temperature_c\":%.1f,\"driver\":\"",
                  g->usage_percent, (unsigned long long)g->vram_total,
                  (unsigned long long)g->vram_used, g->temperature_c);
    strbuf_append_escaped_json(b, g->driver);
    strbuf_printf(b, "\",\"power_watts\":%.1f}", g->power_watts);
}

void gpu_release() noexcept {
    using namespace tv;
    if (s_nvml_state == nvml_state::ready) {
        s_nvml.shutdown();
        io::sys().dlclose(s_nvml_handle);
    }
    s_nvml_handle = nullptr;
    s_nvml = nvml_calls{};
    s_nvml_state = nvml_state::untried;
}

extern "C" int telvar_collect_gpu(telvar_gpu_t* out) noexcept {
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    std::strcpy(out->name, "unknown");
    std::strcpy(out->driver, "unknown");
    // With no NVIDIA adapter the tool has nothing to tell either.
    tv::reading nvidia = tv::from_nvml(out);
    if (nvidia == tv::reading::filled) return 0;
    if (nvidia == tv::reading::no_adapter || !tv::from_tool(out)) tv::from_drm(out);
    return 0;
}

namespace tv {
telvar_gpu_t s_gpu;
}  // namespace tv

/*
 * telvar: measures the machine it runs on and returns the figures as compact
 * JSON text.
 *
 * Every JSON query returns NUL-terminated text owned by the library. The text
 * stays valid until the next call of the same query (from any thread) or
 * telvar_cleanup(); never free it. Any query initialises the library itself
 * when needed. Collectors fill records of the caller's own and take no lock:
 * a direct call must not overlap another call that runs the same collector.
 *
 * telvar_last_error() returns the message written last by any thread; nothing
 * ever clears it. Read it soon: a text is reused once several newer messages
 * have been written after it. telvar_last_error_code() tells the kind of that
 * same message (telvar_error_code), so that a host need not read its words.
 *
 * fork(): the library holds its locks across a fork (pthread_atfork), so a
 * fork waits for a query under way in another thread to end. The child may
 * then call every function of this header, as a host with one thread: the
 * rates of its first queries cover the time since the parent's last ones, and
 * texts the parent got before the fork stay valid in the child until the
 * child calls the same query. Worker threads of the parent (the bounded
 * file system checks) are not in the child; it starts its own when needed.
 * A child that only calls exec or _exit needs nothing of this.
 */
#ifndef TELVAR_H
#define TELVAR_H

#include <stdint.h>

#if defined(__GNUC__)
#define TELVAR_API __attribute__((visibility("default")))
#define TELVAR_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define TELVAR_API
#define TELVAR_PRINTF(f, a)
#endif

#ifdef __cplusplus
#define TELVAR_NOEXCEPT noexcept
extern "C" {
#else
#define TELVAR_NOEXCEPT
#endif

#define TELVAR_MAX_CORES 512
#define TELVAR_MAX_DISKS 128
#define TELVAR_MAX_NETS 64
/* A size for a host's own array of process records (telvar_collect_processes); the
 * library's process queries have no limit and cover every process. */
#define TELVAR_MAX_PROCS 2048
#define TELVAR_HISTORY_LEN 300

/* Metric series of telvar_history(), one sample per telvar_snapshot(). */
typedef enum history_metric {
    HISTORY_CPU_USAGE = 0,       /* total CPU usage, percent 0..100 */
    HISTORY_MEMORY_PERCENT = 1,  /* memory used, percent of the total */
    HISTORY_NET_DOWN = 2,        /* bytes per second received, all interfaces together */
    HISTORY_NET_UP = 3,          /* bytes per second sent, all interfaces together */
    HISTORY_DISK_READ = 4,       /* bytes per second read, all disks together */
    HISTORY_DISK_WRITE = 5,      /* bytes per second written, all disks together */
    HISTORY_GPU_USAGE = 6,       /* GPU usage, percent 0..100 */
    HISTORY_CPU_TEMPERATURE = 7  /* CPU temperature, degrees Celsius */
} history_metric;

/* Orders of telvar_processes(). */
typedef enum process_sort {
    PROCESS_SORT_CPU = 0,     /* cpu_percent, highest first */
    PROCESS_SORT_MEMORY = 1,  /* memory_bytes, largest first */
    PROCESS_SORT_PID = 2,     /* pid, ascending */
    PROCESS_SORT_NAME = 3     /* name, ascending */
} process_sort;

/* Orders of telvar_cgroups(). */
typedef enum cgroup_sort {
    CGROUP_SORT_CPU = 0,     /* CPU share, busiest first */
    CGROUP_SORT_MEMORY = 1,  /* memory in use, largest first */
    CGROUP_SORT_IO = 2,      /* I/O rate, busiest first */
    CGROUP_SORT_PATH = 3     /* path, ascending */
} cgroup_sort;

/* Formats of telvar_metrics(): the exposition's syntax, plus
 * METRICS_NODE_NAMES for the family names the Prometheus node exporter uses. */
typedef enum metrics_format {
    METRICS_TEXT = 0,         /* the Prometheus text format 0.0.4 */
    METRICS_OPENMETRICS = 1,  /* OpenMetrics 1.0 */
    METRICS_NODE_NAMES = 2    /* added to either: the node exporter's names */
} metrics_format;

/* Kinds of the last error message (telvar_last_error_code()). */
typedef enum telvar_error_code {
    TELVAR_ERROR_NONE = 0,              /* no message written yet */
    TELVAR_ERROR_OTHER = 1,             /* none of the kinds below */
    TELVAR_ERROR_NO_PROCESS = 2,        /* no such process (ESRCH) */
    TELVAR_ERROR_PROCESS_CHANGED = 3,   /* the pid now names another process */
    TELVAR_ERROR_PERMISSION = 4,        /* refused for want of privilege (EPERM, EACCES) */
    TELVAR_ERROR_INVALID_ARGUMENT = 5,  /* a value the function does not take */
    TELVAR_ERROR_IO = 6,                /* a kernel file or interface could not be read */
    TELVAR_ERROR_NO_MEMORY = 7          /* a table could not grow */
} telvar_error_code;

typedef struct telvar_cpu_t {
    char name[128];
    int32_t cores;
    int32_t threads;
    double total_usage;      /* percent, 0..100 */
    double frequency_mhz;
    int32_t per_core_count;  /* valid entries of per_core, 0..512 */
    double per_core[TELVAR_MAX_CORES];
    double temperature_c;
} telvar_cpu_t;

typedef struct telvar_mem_t {
    uint64_t total;
    uint64_t used;
    uint64_t available;
    uint64_t cached;
    uint64_t swap_total;
    uint64_t swap_used;
} telvar_mem_t;

typedef struct telvar_disk_t {
    char name[64];
    char mount[256];
    char fs[32];
    uint64_t total;
    uint64_t used;
    uint64_t free;
    uint64_t read_bytes_sec;
    uint64_t write_bytes_sec;
} telvar_disk_t;

typedef struct telvar_net_t {
    char name[64];
    char ip[64];
    uint64_t up_bytes_sec;
    uint64_t down_bytes_sec;
    uint64_t total_sent;
    uint64_t total_recv;
} telvar_net_t;

typedef struct telvar_gpu_t {
    char name[128];
    double usage_percent;
    uint64_t vram_total;
    uint64_t vram_used;
    double temperature_c;
    char driver[64];
    double power_watts;
} telvar_gpu_t;

typedef struct telvar_battery_t {
    int32_t present;
    int32_t percent;
    char status[32];
    int32_t time_remaining_min;
    double power_draw_watts;
    int32_t health_percent;
} telvar_battery_t;

typedef struct telvar_system_t {
    char hostname[128];
    char os[128];
    char kernel[128];
    uint64_t uptime_seconds;
    char boot_time[32];
    char cpu_arch[32];
} telvar_system_t;

typedef struct telvar_proc_t {
    int32_t pid;
    int32_t ppid;
    char name[128];
    char command[1024];
    char user[64];
    char status[32];
    double cpu_percent;
    uint64_t memory_bytes;
    double memory_percent;
    int32_t threads;
    uint64_t read_bytes_sec;
    uint64_t write_bytes_sec;
} telvar_proc_t;

/* Lifecycle and settings. */

/* Sets up the output buffers and takes a first reading of every area, so
 * that the first query already has utilisations and rates. */
TELVAR_API int32_t telvar_init(void) TELVAR_NOEXCEPT;
/* Frees the output buffers and empties the history; the next query
 * initialises again. */
TELVAR_API void telvar_cleanup(void) TELVAR_NOEXCEPT;
/* The host's sample interval in milliseconds (default 1000; values below 1
 * are ignored). It sets no timer and changes no figure: every rate measures
 * over at least 0.25 s between the readings themselves, the first ones after
 * initialisation from the reading telvar_init takes. */
TELVAR_API void telvar_set_interval(int32_t interval_ms) TELVAR_NOEXCEPT;
/* Writes a printf-style message into the error slot. */
TELVAR_API void telvar_set_error(const char *fmt, ...) TELVAR_NOEXCEPT TELVAR_PRINTF(1, 2);
/* The message written last by any thread, "" when none. */
TELVAR_API const char *telvar_last_error(void) TELVAR_NOEXCEPT;
/* The kind of that message, a telvar_error_code: TELVAR_ERROR_NONE before
 * any. A message a host writes with telvar_set_error gets the kind its
 * opening words name ("No such process", "Permission denied", "Invalid",
 * "Unknown", "Out of memory", "Failed to"), else TELVAR_ERROR_OTHER. */
TELVAR_API int32_t telvar_last_error_code(void) TELVAR_NOEXCEPT;
/* The platform this build measures: 0 = Linux (the only one). */
TELVAR_API int32_t telvar_platform(void) TELVAR_NOEXCEPT;
/* Keeps only the processes whose name or command line contains text,
 * ignoring case, in telvar_processes() and telvar_process_tree(); NULL or ""
 * keeps every process. */
TELVAR_API void telvar_set_process_filter(const char *text) TELVAR_NOEXCEPT;
/* Sends signal sig to process pid: 0 when sent, -1 with a message
 * otherwise (pid 0 or below is refused). A sig of 0 or below sends SIGTERM:
 * it is not the existence probe of kill(2) and must not be used as one. */
TELVAR_API int32_t telvar_kill_process(int32_t pid, int32_t sig) TELVAR_NOEXCEPT;

/* JSON queries. */

/* Object: name (the model), cores, threads, total_usage and per_core (percent 0..100),
 * frequency_mhz, temperature_c. */
TELVAR_API const char *telvar_cpu(void) TELVAR_NOEXCEPT;
/* Object: memory and swap in bytes. */
TELVAR_API const char *telvar_memory(void) TELVAR_NOEXCEPT;
/* Array: mounted file systems, sizes in bytes, read/write in bytes per
 * second. */
TELVAR_API const char *telvar_disks(void) TELVAR_NOEXCEPT;
/* Array: interfaces with an IPv4 address, rates in bytes per second,
 * totals in bytes. */
TELVAR_API const char *telvar_network(void) TELVAR_NOEXCEPT;
/* Array: the processes that pass the filter, at most limit of them (0 or
 * below: all). sort, a process_sort: 0 cpu_percent, highest first; 1
 * memory_bytes, largest first; 2 pid, ascending; 3 name, ascending; any
 * other value sorts as 0.
 * cpu_percent is on the scale of ps and top: 100 = one CPU fully busy, so
 * a process may show up to 100 times the number of CPUs. memory_bytes is
 * the resident size. */
TELVAR_API const char *telvar_processes(int32_t limit, int32_t sort) TELVAR_NOEXCEPT;
/* Array: the filtered processes as a forest, busiest first, each node with
 * its "children"; limit counts root processes (0 or below: all). */
TELVAR_API const char *telvar_process_tree(int32_t limit) TELVAR_NOEXCEPT;
/* Object: the GPU's name, usage percent, video memory in bytes,
 * temperature, driver, power in watts. */
TELVAR_API const char *telvar_gpu(void) TELVAR_NOEXCEPT;
/* Object: host name, OS, kernel, uptime in seconds, boot time, architecture. */
TELVAR_API const char *telvar_system(void) TELVAR_NOEXCEPT;
/* Object: battery present, percent, status, minutes remaining, power draw
 * in watts, health percent. */
TELVAR_API const char *telvar_battery(void) TELVAR_NOEXCEPT;
/* Array: the count newest samples (at most 300) of one history_metric,
 * oldest first, in the units of its series (see history_metric: percent,
 * bytes per second, degrees Celsius). An unknown metric gives "[]" and the
 * message "Unknown history metric: N". */
TELVAR_API const char *telvar_history(int32_t metric, int32_t count) TELVAR_NOEXCEPT;
/* Array of arrays: the count newest usage samples (percent 0..100) of each
 * logical CPU, oldest first. */
TELVAR_API const char *telvar_cpu_core_history(int32_t count) TELVAR_NOEXCEPT;
/* Object: cpu, memory, disks, network, the 50 busiest processes, gpu,
 * battery and system at once; adds one sample to every history series. */
TELVAR_API const char *telvar_snapshot(void) TELVAR_NOEXCEPT;

/*
 * Load, memory in detail and sensors. A figure the machine does not have is
 * null. Rates cover the time since the previous call of the same query (the
 * first call measures from telvar_init).
 */
/* Object: load_1/_5/_15 averages, tasks_running, tasks_total, procs_blocked;
 * cpu_times_percent (user..steal summing to 100 since the previous call, plus
 * guest and guest_nice, which are inside user and nice) and cpu_seconds_total
 * (the same keys in seconds since boot); context switches, interrupts and forks
 * per second and their _total counters; cpu_mhz: array, the current frequency
 * of each logical CPU in MHz (null where unknown); pressure: cpu, memory and io
 * stall averages in percent and totals in microseconds, or null without
 * /proc/pressure. */
TELVAR_API const char *telvar_load(void) TELVAR_NOEXCEPT;
/* Object, bytes: total, available, used, free, buffers, cached (page cache and
 * reclaimable slab), shared, slab, active, inactive, dirty, writeback,
 * committed, commit_limit, percent (used of total); swap_total, swap_used,
 * swap_free, swap_percent; swap_in/out_bytes_total since boot and
 * swap_in/out_bytes_sec. */
TELVAR_API const char *telvar_memory_detail(void) TELVAR_NOEXCEPT;
/* Object: temperatures, array of {chip, label, current_c, high_c, critical_c}
 * in degrees Celsius from the hardware monitors, then the thermal zones they do
 * not show; fans, array of {chip, label, rpm}. Empty arrays without sensors. */
TELVAR_API const char *telvar_sensors(void) TELVAR_NOEXCEPT;

/* Storage and network in detail. Each returns a JSON array; a figure the
 * machine does not have is null. Rates cover the time since the previous call
 * of the same query (the first call after telvar_init already has them);
 * byte rates are whole bytes per second, other rates have two decimals. */

/* Every interface in /sys/class/net, loopback and those without an address
 * included: name, mac, ipv4 and ipv6 address lists with prefix lengths, mtu,
 * speed_mbps, duplex, operstate, up, byte/packet/error/drop counters since
 * boot (*_total) and byte and packet rates (*_sec). */
TELVAR_API const char *telvar_interfaces(void) TELVAR_NOEXCEPT;
/* Every mounted file system with blocks, once per mount point: device, mount,
 * fs, read_only, total/used/free bytes as df counts them, percent as df's
 * Use%, inode counts and inodes_percent, block_device (the name under it). */
TELVAR_API const char *telvar_filesystems(void) TELVAR_NOEXCEPT;
/* Every disk and partition in /proc/diskstats that /sys/class/block knows
 * (idle loop and ram devices left out): name, parent disk, model, size_bytes,
 * flags, operation/byte/time counters since boot (*_total, times in ms),
 * in_flight, and per second reads, writes, bytes, busy_percent and the mean
 * read/write latency in ms. */
TELVAR_API const char *telvar_block_devices(void) TELVAR_NOEXCEPT;

/*
 * Control groups (v1 and v2 alike).
 *
 * telvar_cgroup: object for the cgroup that process pid belongs to (0: the
 * calling process): its version, path, CPU limit in cores and use (seconds,
 * percent since the previous call for the same cgroup, 100 = one CPU),
 * memory limits and use in bytes, pids, I/O in bytes and bytes per second,
 * its own pressure (v2) and the effective cores and memory bytes a program
 * really has: the least of the machine's and every limit up the hierarchy.
 * Figures the machine does not have are null. "{}" with a message when the
 * process's cgroup file cannot be read (no such process).
 */
TELVAR_API const char *telvar_cgroup(int32_t pid) TELVAR_NOEXCEPT;
/*
 * telvar_cgroups: array of every cgroup on the machine with its CPU share
 * (percent since the previous call, 100 = one CPU), memory in bytes, I/O in
 * bytes per second, pids and processes sitting directly in it. sort, a
 * cgroup_sort: 0 CPU share, 1 memory, 2 I/O rate (busiest first), 3 path;
 * limit: at most that many, 0 for all.
 */
TELVAR_API const char *telvar_cgroups(int32_t limit, int32_t sort) TELVAR_NOEXCEPT;

/* One process in depth, and signals that cannot reach a recycled pid. */

/* Everything about one process as one JSON object: identity (pid, ppid, name,
 * exe, cwd, cmdline array, start_ticks: clock ticks after boot), owner (user,
 * uids and gids: real/effective/saved), scheduling (state letter, status word,
 * nice, priority, threads, terminal), open descriptors (fds), start_time in
 * seconds since the epoch, cpu_times in seconds, cpu_percent (100 = one CPU,
 * over the rate window; the first call measures from the process walk's
 * readings, 0.00 without one), memory in bytes, io counters, context_switches and cgroup. A value
 * the process does not have, or that is refused, is null; "denied" lists the
 * keys refused for want of privilege. Never reads the environment. pid <= 0
 * or no such process: "{}" and "No such process: PID"; a stat line refused
 * (hidepid): "{}" and "Permission denied: PID". */
TELVAR_API const char *telvar_process(int32_t pid) TELVAR_NOEXCEPT;

/* Sends sig to pid only while pid still names the process that started at
 * start_ticks (the "start_ticks" of telvar_process). The process is held by a
 * pidfd while its start is checked and the signal sent, so a pid reused in
 * between can never be hit. sig 0 checks that the process is still the same
 * one and sends nothing. Returns 0 when sent (or, for 0, when it is the same
 * process); -1 with "No such process: PID", "Process PID is not the one that
 * started at TICKS", "Permission denied" or "Invalid signal: N" in
 * telvar_last_error(). pid must be a process, not one of its other threads.
 * On a kernel without pidfds (before 5.3) it checks, then calls kill(): a
 * process that ends and whose pid is reused between the check and the kill
 * would get the signal. Takes no lock. */
TELVAR_API int32_t telvar_signal_process(int32_t pid, uint64_t start_ticks,
                                         int32_t sig) TELVAR_NOEXCEPT;

/* Sockets, threads and open files. */

/* Array: every TCP and UDP socket (IPv4 and IPv6) and every UNIX socket of
 * the caller's network namespace, from the kernel's socket diagnostics
 * (netlink; /proc/net for a table netlink refuses): family, type, protocol,
 * state in the words ss prints (ESTAB, LISTEN, UNCONN, TIME-WAIT, ...), local
 * and remote address and port (a UNIX socket's path or @abstract name),
 * interface, recv_queue and send_queue in bytes (for a listening socket: the
 * connections waiting and the backlog), uid, inode, peer_inode (UNIX), and
 * processes: {pid, name, fd} of each descriptor the caller may read that
 * holds the socket. "[]" with a message when no table can be read. */
TELVAR_API const char *telvar_connections(void) TELVAR_NOEXCEPT;
/* Object: pid and threads, an array of every thread: tid, name, state letter
 * and status word, cpu_percent (100 = one CPU, since the previous
 * telvar_threads call for the same process; null at the first), cpu_times
 * user and system in seconds, last_cpu (the CPU it last ran on), nice and
 * priority. "{}" and "No such process: PID" or "Permission denied: PID". */
TELVAR_API const char *telvar_threads(int32_t pid) TELVAR_NOEXCEPT;
/* Object: pid, files (every descriptor: fd, target as the link reads, type
 * "path", "socket", "pipe", "anon_inode" or "other", path, inode, anon_kind,
 * position in bytes, flags (the open flags), mode ("r", "w", "a", "r+",
 * "a+") and for a socket its connection as telvar_connections describes
 * it), and denied: the keys refused for want of privilege, whose values are
 * null (files itself when the descriptor list is refused). "{}" and "No such
 * process: PID" or "Permission denied: PID". */
TELVAR_API const char *telvar_open_files(int32_t pid) TELVAR_NOEXCEPT;

/*
 * The machine as a metrics exposition for Prometheus, as text: format (a
 * metrics_format) 0 the text format 0.0.4 (served as "text/plain;
 * version=0.0.4"), 1 OpenMetrics 1.0 (units and "# EOF"); adding 2
 * (METRICS_NODE_NAMES: formats 2 and 3) names the families as
 * the Prometheus node exporter does, where it has them. Counters since boot (CPU seconds by cpu and mode,
 * disk, network, pressure, context switches, interrupts, forks) and current
 * values (load, memory, file systems, processes by state, the calling
 * process's cgroup, temperatures, boot time, facts as telvar_os_info), all
 * named telvar_* in formats 0 and 1, in base units. No rates, no per-process
 * series. Any other format: "" and a message.
 */
TELVAR_API const char *telvar_metrics(int32_t format) TELVAR_NOEXCEPT;

/* Collectors: 0 on success, -1 on failure (message in telvar_last_error()). */
TELVAR_API int telvar_collect_cpu(telvar_cpu_t *out) TELVAR_NOEXCEPT;
TELVAR_API int telvar_collect_mem(telvar_mem_t *out) TELVAR_NOEXCEPT;
TELVAR_API int telvar_collect_disks(telvar_disk_t *records, int *out_count, int capacity,
                                    double elapsed) TELVAR_NOEXCEPT;
TELVAR_API int telvar_collect_network(telvar_net_t *records, int *out_count, int capacity,
                                      double elapsed) TELVAR_NOEXCEPT;
TELVAR_API int telvar_collect_gpu(telvar_gpu_t *out) TELVAR_NOEXCEPT;
TELVAR_API int telvar_collect_battery(telvar_battery_t *out) TELVAR_NOEXCEPT;
TELVAR_API int telvar_collect_system(telvar_system_t *out) TELVAR_NOEXCEPT;
/* Reads at most `capacity` processes into records, never past them; memory_bytes is the
 * resident size from /proc/PID/statm. */
TELVAR_API int32_t telvar_collect_processes(telvar_proc_t *records, int32_t *out_count,
                                            int32_t capacity, uint64_t total_mem_bytes,
                                            double elapsed) TELVAR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TELVAR_H */

/*
 * The floor: only the reads that any implementation of one pass must make,
 * with no parsing beyond what the reads themselves need and no output. What
 * the library spends above this is its own work.
 *
 *   telvar_bench_floor snapshot|procs [PASSES [WARMUP]]
 *   telvar_bench_floor poll SECONDS      the snapshot pass once per second
 *
 * The process part of a pass, per process: stat, cmdline, status and io, each
 * opened relative to one open /proc descriptor and read once; the uid is found
 * in status, and each distinct uid of the pass is looked up once. The snapshot
 * pass adds the machine sources: /proc/stat, meminfo, mounts (and statvfs of
 * each listed mount point), diskstats, net/dev, cpuinfo, getifaddrs, uname,
 * sysinfo, gethostname, /etc/os-release, the CPU frequency and one temperature
 * file where the machine has them, the power-supply and DRM class directories
 * and the check for nvidia-smi. The procs pass adds only /proc/stat, which the
 * process walk needs for the machine's tick total.
 */
#include "harness.h" /* first: it asks for the GNU interfaces */

#include <ifaddrs.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

static int s_proc_fd = -1;
static char s_dents[32768];
static char s_buf[65536];
static int s_seen;

static char s_freq_path[128];
static char s_temp_path[128];

static ssize_t read_once_at(int dirfd, const char *rel, char *buf, size_t cap) {
    int fd = openat(dirfd, rel, O_RDONLY | O_CLOEXEC);
    ssize_t n;
    if (fd < 0) return -1;
    n = read(fd, buf, cap - 1);
    close(fd);
    if (n < 0) return -1;
    buf[n] = '\0';
    return n;
}

/* Whole file, for the machine sources that may be longer than one read. */
static ssize_t read_whole(const char *path, char *buf, size_t cap) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n, total = 0;
    if (fd < 0) return -1;
    while ((size_t)total < cap - 1 && (n = read(fd, buf + total, cap - 1 - (size_t)total)) > 0)
        total += n;
    close(fd);
    buf[total] = '\0';
    return total;
}

static void list_directory(const char *path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    while (syscall(SYS_getdents64, fd, s_dents, sizeof s_dents) > 0) {
    }
    close(fd);
}

/* Distinct uids of the current pass. */
static unsigned s_uids[4096];
static int s_uid_count;

static void lookup_user(unsigned uid) {
    struct passwd pw, *res = NULL;
    char pwbuf[4096];
    int i;
    for (i = 0; i < s_uid_count; ++i)
        if (s_uids[i] == uid) return;
    if (s_uid_count < (int)(sizeof s_uids / sizeof s_uids[0])) s_uids[s_uid_count++] = uid;
    getpwuid_r(uid, &pw, pwbuf, sizeof pwbuf, &res);
}

static size_t put(char *out, size_t at, const char *text) {
    size_t n = strlen(text);
    memcpy(out + at, text, n + 1);
    return at + n;
}

static void process_files(const char *pid) {
    char rel[64], buf[4096];
    size_t base;
    const char *uid;
    if (strlen(pid) > 20) return;
    base = put(rel, 0, pid);
    put(rel, base, "/stat");
    if (read_once_at(s_proc_fd, rel, buf, 1024) <= 0) return;
    ++s_seen;
    put(rel, base, "/cmdline");
    read_once_at(s_proc_fd, rel, buf, 1024);
    put(rel, base, "/status");
    if (read_once_at(s_proc_fd, rel, buf, sizeof buf) > 0 && (uid = strstr(buf, "\nUid:")) != NULL)
        lookup_user((unsigned)strtoul(uid + 5, NULL, 10));
    put(rel, base, "/io");
    read_once_at(s_proc_fd, rel, buf, 1024);
}

static void process_part(void) {
    long n;
    s_seen = 0;
    s_uid_count = 0;
    read_whole("/proc/stat", s_buf, sizeof s_buf);
    lseek(s_proc_fd, 0, SEEK_SET);
    while ((n = syscall(SYS_getdents64, s_proc_fd, s_dents, sizeof s_dents)) > 0) {
        long pos = 0;
        while (pos < n) {
            /* linux_dirent64: ino (8), off (8), reclen (2), type (1), name */
            unsigned short reclen;
            const char *name = s_dents + pos + 19;
            memcpy(&reclen, s_dents + pos + 16, sizeof reclen);
            if (*name >= '1' && *name <= '9') process_files(name);
            pos += reclen;
        }
    }
}

/* Mount points as the mount table writes them: blanks and the like as octal escapes. */
static void unescape_mount(char *s) {
    char *out = s;
    while (*s) {
        if (s[0] == '\\' && s[1] >= '0' && s[1] <= '3' && s[2] >= '0' && s[2] <= '7' &&
            s[3] >= '0' && s[3] <= '7') {
            *out++ = (char)((s[1] - '0') * 64 + (s[2] - '0') * 8 + (s[3] - '0'));
            s += 4;
        } else {
            *out++ = *s++;
        }
    }
    *out = '\0';
}

static void mounts_part(void) {
    static char seen[128][256];
    int seen_count = 0, i;
    char *line, *save = NULL;
    if (read_whole("/proc/mounts", s_buf, sizeof s_buf) <= 0) return;
    for (line = strtok_r(s_buf, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
        char *mp = strchr(line, ' '), *end;
        struct statvfs vfs;
        if (!mp) continue;
        ++mp;
        end = strchr(mp, ' ');
        if (!end) continue;
        *end = '\0';
        unescape_mount(mp);
        if (!strncmp(mp, "/proc", 5) || !strncmp(mp, "/sys", 4) || !strncmp(mp, "/dev", 4)) continue;
        for (i = 0; i < seen_count; ++i)
            if (!strcmp(seen[i], mp)) break;
        if (i < seen_count || strlen(mp) >= sizeof seen[0]) continue;
        if (seen_count < 128) strcpy(seen[seen_count++], mp);
        statvfs(mp, &vfs);
    }
}

static void machine_part(void) {
    struct ifaddrs *ifa = NULL;
    struct utsname un;
    struct sysinfo si;
    char host[128];
    read_whole("/proc/cpuinfo", s_buf, sizeof s_buf);
    read_whole("/proc/meminfo", s_buf, sizeof s_buf);
    mounts_part();
    read_whole("/proc/diskstats", s_buf, sizeof s_buf);
    if (getifaddrs(&ifa) == 0) freeifaddrs(ifa);
    read_whole("/proc/net/dev", s_buf, sizeof s_buf);
    if (s_freq_path[0]) read_whole(s_freq_path, s_buf, 64);
    if (s_temp_path[0]) read_whole(s_temp_path, s_buf, 64);
    list_directory("/sys/class/drm");
    list_directory("/sys/class/power_supply");
    (void)access("/usr/bin/nvidia-smi", X_OK);
    gethostname(host, sizeof host);
    uname(&un);
    read_whole("/etc/os-release", s_buf, sizeof s_buf);
    sysinfo(&si);
}

static void pass_procs(void) { process_part(); }

static void pass_snapshot(void) {
    machine_part();
    process_part();
}

/* Where the machine has a frequency or temperature file, a pass reads the one. */
static void find_sensor_files(void) {
    static const char *const temps[] = {
        "/sys/class/hwmon/hwmon0/temp1_input", "/sys/class/hwmon/hwmon1/temp1_input",
        "/sys/class/thermal/thermal_zone0/temp", "/sys/class/thermal/thermal_zone1/temp"};
    size_t i;
    const char *freq = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq";
    if (access(freq, R_OK) == 0) snprintf(s_freq_path, sizeof s_freq_path, "%s", freq);
    for (i = 0; i < sizeof temps / sizeof temps[0]; ++i) {
        if (access(temps[i], R_OK) == 0) {
            snprintf(s_temp_path, sizeof s_temp_path, "%s", temps[i]);
            break;
        }
    }
}

static int usage(void) {
    fprintf(stderr,
            "usage: telvar_bench_floor snapshot|procs [PASSES [WARMUP]]\n"
            "       telvar_bench_floor poll SECONDS\n");
    return 2;
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    bench_pass_fn pass = NULL;

    s_proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s_proc_fd < 0) {
        perror("/proc");
        return 1;
    }
    find_sensor_files();

    if (strcmp(mode, "poll") == 0) {
        int seconds = bench_count(argc > 2 ? argv[2] : NULL, 20);
        if (seconds < 1) return usage();
        bench_run_poll(pass_snapshot, seconds);
        printf("seen %d\n", s_seen);
        return 0;
    }
    if (strcmp(mode, "snapshot") == 0) pass = pass_snapshot;
    else if (strcmp(mode, "procs") == 0) pass = pass_procs;
    if (!pass) return usage();

    int passes = bench_count(argc > 2 ? argv[2] : NULL, 30);
    int warmup = bench_count(argc > 3 ? argv[3] : NULL, 3);
    if (passes < 1 || warmup < 0) return usage();
    bench_run_passes(pass, passes, warmup);
    printf("seen %d\n", s_seen);
    return 0;
}

// Where the cgroup hierarchies are mounted, from /proc/self/mountinfo, and
// where a cgroup's directory lies under its mount.
#include <cstdio>
#include <cstring>

#include "collectors/cgroup_files.h"
#include "collectors/disks.h"
#include "io/parse.h"
#include "io/reader.h"
#include "core/shared_reading.h"

namespace tv {
namespace {

// Splits off the next blank-separated field of a mountinfo line.
bool next_field(const char*& p, const char** start, size_t* len) noexcept {
    while (*p == ' ') ++p;
    if (!*p || *p == '\n') return false;
    *start = p;
    while (*p && *p != ' ' && *p != '\n') ++p;
    *len = static_cast<size_t>(p - *start);
    return true;
}

// Keeps the first mount of a kind, with the escapes of its paths decoded.
void keep_mount(cg_mount* m, const char* root, size_t root_len, const char* dir,
                size_t dir_len) noexcept {
    if (m->found || root_len >= sizeof m->root || dir_len >= sizeof m->dir) return;
    std::memcpy(m->root, root, root_len);
    m->root[root_len] = '\0';
    std::memcpy(m->dir, dir, dir_len);
    m->dir[dir_len] = '\0';
    decode_mount_escapes(m->root);
    decode_mount_escapes(m->dir);
    m->found = true;
}

// "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS"
void apply_mountinfo_line(const char* line, cg_mounts* out) noexcept {
    const char* p = line;
    const char* f[5];
    size_t n[5];
    for (int i = 0; i < 5; ++i)
        if (!next_field(p, &f[i], &n[i])) return;
    const char* s;
    size_t len;
    // The optional fields end at a lone "-".
    do {
        if (!next_field(p, &s, &len)) return;
    } while (!(len == 1 && *s == '-'));
    const char* type;
    size_t type_len;
    const char* source;
    size_t source_len;
    const char* opts;
    size_t opts_len;
    if (!next_field(p, &type, &type_len) || !next_field(p, &source, &source_len) ||
        !next_field(p, &opts, &opts_len))
        return;
    if (type_len == 7 && std::memcmp(type, "cgroup2", 7) == 0) {
        keep_mount(&out->v2, f[3], n[3], f[4], n[4]);
    } else if (type_len == 6 && std::memcmp(type, "cgroup", 6) == 0) {
        for (int c = 0; c < CG_COUNT; ++c)
            if (token_in_list(opts, opts_len, kV1Names[c]))
                keep_mount(&out->v1[c], f[3], n[3], f[4], n[4]);
    }
}

}  // namespace

bool token_in_list(const char* list, size_t len, const char* name) noexcept {
    size_t n = std::strlen(name);
    const char* end = list + len;
    for (const char* p = list; p < end;) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', end - p));
        const char* stop = comma ? comma : end;
        if (static_cast<size_t>(stop - p) == n && std::memcmp(p, name, n) == 0) return true;
        p = stop + 1;
    }
    return false;
}

bool read_cgroup_mounts(cg_mounts* out) noexcept {
    std::memset(out, 0, sizeof *out);
    io::LineReader r = shared_lines("/proc/self/mountinfo");
    if (!r.ok()) return false;
    char line[kCgPathMax + 256];
    while (next_line(r, line, sizeof line)) apply_mountinfo_line(line, out);
    return true;
}

bool place_under(const cg_mount& m, const char* path, cg_place* out) noexcept {
    if (path[0] != '/') return false;
    // The kernel never names a cgroup "..": such a path is not its own.
    for (const char* p = path; (p = std::strstr(p, "/..")) != nullptr; p += 3)
        if (p[3] == '/' || p[3] == '\0') return false;
    const char* rel = path;
    size_t root_len = std::strlen(m.root);
    if (!(root_len == 1 && m.root[0] == '/')) {
        if (std::strncmp(path, m.root, root_len) != 0 ||
            (path[root_len] != '/' && path[root_len] != '\0'))
            return false;
        rel = path + root_len;
    }
    if (rel[0] == '/' && rel[1] == '\0') rel = "";
    int n = std::snprintf(out->dir, sizeof out->dir, "%s%s", m.dir, rel);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out->dir) return false;
    out->base_len = std::strlen(m.dir);
    return true;
}

}  // namespace tv

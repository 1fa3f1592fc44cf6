// Every descriptor of one process: what each link in /proc/PID/fd points at,
// its position and flags from fdinfo, and for a socket its connection.
#include "processes/open_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "collectors/connections.h"
#include "core/frame.h"
#include "core/json_values.h"
#include "core/query_buffer.h"
#include "core/tables.h"
#include "io/parse.h"
#include "io/reader.h"
#include "processes/stat.h"

namespace tv {
namespace {

query_buffer s_buf{16 * 1024};
heap_table<int32_t, hooked_heap> s_fds;  // the listing of the fd directory, in number order

// Keys refused for want of privilege, each once, in document order.
struct denied_keys {
    const char* keys[6];
    int n = 0;
    void note(int err, const char* key) noexcept {
        if (err != EACCES && err != EPERM) return;
        for (int i = 0; i < n; ++i)
            if (std::strcmp(keys[i], key) == 0) return;
        if (n < 6) keys[n++] = key;
    }
};

// What a descriptor link names: "/path", "socket:[N]", "pipe:[N]",
// "anon_inode:[eventfd]" or "anon_inode:inotify", or another kind of inode
// such as "net:[N]".
struct link_target {
    const char* type;
    bool is_path;
    bool has_inode;
    uint64_t inode;
    const char* anon_kind;  // points into a copy the caller holds
};

bool bracketed_number(const char* s, uint64_t& out) noexcept {
    if (*s != '[') return false;
    uint64_t v = 0;
    const char* p = s + 1;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    if (*p != ']' || p[1]) return false;
    out = v;
    return true;
}

link_target classify(char* link, char* anon, size_t anon_cap) noexcept {
    link_target t{"other", false, false, 0, nullptr};
    if (link[0] == '/') {
        t.type = "path";
        t.is_path = true;
        return t;
    }
    if (std::strncmp(link, "anon_inode:", 11) == 0) {
        t.type = "anon_inode";
        const char* k = link + 11;
        size_t n = std::strlen(k);
        if (n >= 2 && k[0] == '[' && k[n - 1] == ']') ++k, n -= 2;
        if (n >= anon_cap) n = anon_cap - 1;
        std::memcpy(anon, k, n);
        anon[n] = '\0';
        t.anon_kind = anon;
        return t;
    }
    const char* colon = std::strchr(link, ':');
    if (colon && bracketed_number(colon + 1, t.inode)) {
        t.has_inode = true;
        size_t n = static_cast<size_t>(colon - link);
        if (n == 6 && std::memcmp(link, "socket", 6) == 0) t.type = "socket";
        if (n == 4 && std::memcmp(link, "pipe", 4) == 0) t.type = "pipe";
    }
    return t;
}

// psutil's words for the access mode: r, w, a, r+, a+.
const char* mode_word(uint64_t flags) noexcept {
    bool append = flags & O_APPEND;
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        return "r";
    case O_WRONLY:
        return append ? "a" : "w";
    case O_RDWR:
        return append ? "a+" : "r+";
    default:
        return nullptr;
    }
}

void write_connection(strbuf* b, const link_target& t, const socket_table*& sockets,
                      bool& sockets_read) noexcept {
    strbuf_append_literal(b, ",\"connection\":");
    if (std::strcmp(t.type, "socket") != 0) {
        json_null(b);
        return;
    }
    if (!sockets_read) {
        sockets = sockets_by_inode();
        sockets_read = true;
    }
    const socket_row* row = sockets ? find_socket(*sockets, t.inode) : nullptr;
    if (!row) {
        json_null(b);
        return;
    }
    strbuf_append_literal(b, "{");
    write_socket_fields(b, *row, *sockets);
    strbuf_append_literal(b, "}");
}

void write_file(strbuf* b, bool first, int pid_dirfd, int fd_dirfd, const char* name,
                int32_t number, denied_keys& denied, const socket_table*& sockets,
                bool& sockets_read) noexcept {
    char link[4096];
    ssize_t n = ::readlinkat(fd_dirfd, name, link, sizeof link - 1);
    int link_err = n < 0 ? errno : 0;
    if (link_err == ENOENT) return;  // closed since the listing
    char rel[48];
    std::snprintf(rel, sizeof rel, "fdinfo/%d", static_cast<int>(number));
    char info[1024];
    ssize_t got = io::read_once_at(pid_dirfd, rel, info, sizeof info);
    if (got == -ENOENT && link_err) return;
    fdinfo_fields f = got > 0 ? parse_fdinfo(info, static_cast<size_t>(got)) : fdinfo_fields{};
    denied.note(link_err, "target");
    if (got < 0) {
        denied.note(static_cast<int>(-got), "position");
        denied.note(static_cast<int>(-got), "flags");
        denied.note(static_cast<int>(-got), "mode");
    }

    strbuf_append(b, first ? "{\"fd\":" : ",{\"fd\":");
    strbuf_append_i64(b, number);
    char anon[64];
    link_target t{nullptr, false, false, 0, nullptr};
    strbuf_append_literal(b, ",\"target\":");
    if (n >= 0) {
        link[n] = '\0';
        t = classify(link, anon, sizeof anon);
        json_text_or_null(b, link);
    } else {
        json_null(b);
    }
    strbuf_append_literal(b, ",\"type\":");
    json_text_or_null(b, t.type);
    strbuf_append_literal(b, ",\"path\":");
    json_text_or_null(b, t.is_path ? link : nullptr);
    strbuf_append_literal(b, ",\"inode\":");
    json_u64_or_null(b, t.has_inode, t.inode);
    strbuf_append_literal(b, ",\"anon_kind\":");
    json_text_or_null(b, t.anon_kind);
    strbuf_append_literal(b, ",\"position\":");
    json_u64_or_null(b, f.has_pos, f.pos);
    strbuf_append_literal(b, ",\"flags\":");
    json_u64_or_null(b, f.has_flags, f.flags);
    strbuf_append_literal(b, ",\"mode\":");
    json_text_or_null(b, f.has_flags ? mode_word(f.flags) : nullptr);
    if (t.type)
        write_connection(b, t, sockets, sockets_read);
    else
        strbuf_append_literal(b, ",\"connection\":null");
    strbuf_append_literal(b, "}");
}

void write_files(strbuf* b, int dirfd, int32_t pid) noexcept {
    denied_keys denied;
    strbuf_append_literal(b, "{\"pid\":");
    strbuf_append_i64(b, pid);
    strbuf_append_literal(b, ",\"files\":");
    int fdfd = ::openat(dirfd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdfd < 0) {
        denied.note(errno, "files");
        json_null(b);
    } else {
        strbuf_append_literal(b, "[");
        io::DirReader dir(fdfd);
        s_fds.clear();
        while (const char* name = dir.next()) {
            int32_t number = io::whole_name(name);
            int32_t* slot = number >= 0 ? s_fds.push() : nullptr;
            if (slot) *slot = number;
        }
        std::sort(s_fds.data, s_fds.data + s_fds.count);
        const socket_table* sockets = nullptr;
        bool sockets_read = false;
        size_t before = b->len;
        for (uint32_t i = 0; i < s_fds.count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "%d", static_cast<int>(s_fds.data[i]));
            write_file(b, b->len == before, dirfd, fdfd, name, s_fds.data[i], denied, sockets,
                       sockets_read);
        }
        strbuf_append_literal(b, "]");
    }
    strbuf_append_literal(b, ",\"denied\":[");
    for (int i = 0; i < denied.n; ++i) {
        strbuf_append(b, i ? ",\"" : "\"");
        strbuf_append(b, denied.keys[i]);
        strbuf_append_literal(b, "\"");
    }
    strbuf_append_literal(b, "]}");
}

}  // namespace

void open_files_release() noexcept { s_fds.release(); }

fdinfo_fields parse_fdinfo(const char* text, size_t len) noexcept {
    fdinfo_fields f;
    Pieces lines(text, len);
    const char* line;
    size_t n;
    while (lines.next(line, n)) {
        if (piece_starts_with(line, n, "pos:", 4)) {
            Scanner in(line + 4, line + n);
            f.has_pos = in.unsigned_number(f.pos);
        } else if (piece_starts_with(line, n, "flags:", 6)) {
            const char* p = line + 6;
            const char* end = line + n;
            while (p < end && (*p == ' ' || *p == '\t')) ++p;
            uint64_t v = 0;
            bool digits = false, over = false;
            for (; p < end && *p >= '0' && *p <= '7'; ++p, digits = true) {
                over = over || v >> 61;
                v = v << 3 | static_cast<uint64_t>(*p - '0');
            }
            // A number past 64 bits is no flag word the kernel wrote.
            f.has_flags = digits && !over;
            f.flags = f.has_flags ? v : 0;
        }
    }
    return f;
}

}  // namespace tv

using namespace tv;

extern "C" const char* telvar_open_files(int32_t pid) noexcept {
    QueryLock lock;
    strbuf* b = begin_document(&s_buf);
    char text[1024];
    stat_line s;
    int dirfd = open_process(pid, text, sizeof text, s);
    if (dirfd < 0) return "{}";
    write_files(b, dirfd, pid);
    ::close(dirfd);
    return strbuf_text_or(b, "{}");
}

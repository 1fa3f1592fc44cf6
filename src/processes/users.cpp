#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "io/reader.h"
#include "io/sys.h"
#include "processes/users.h"

namespace tv {
namespace {

// Who a file is, to notice when it was replaced or edited.
struct file_identity {
    bool exists;
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;
};

bool same_time(const timespec& a, const timespec& b) noexcept {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const file_identity& a, const file_identity& b) noexcept {
    if (a.exists != b.exists) return false;
    return !a.exists || (a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
                         same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime));
}

file_identity identify(const char* path) noexcept {
    file_identity id{};
    char full[1024];
    struct stat st;
    if (!io::resolve(path, full, sizeof full) || ::stat(full, &st) != 0) return id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}

// Names found in the password database stay cached while /etc/passwd and
// /etc/nsswitch.conf stay the same files with the same contents and the lookup
// function is the same. A uid without an entry (or a failed lookup) is cached
// for the current walk only: an entry may appear without /etc/passwd changing
// (a dynamic user from another name service).
struct user_entry {
    uint32_t uid;
    uint32_t walk;  // 0: valid across walks; else the walk it is valid for
    bool used;
    char name[64];
};

constexpr int kUserSlots = 512;
constexpr int kUserCapacity = 256;

user_entry s_users[kUserSlots];
int s_users_count;
file_identity s_passwd_id, s_nsswitch_id;
decltype(io::sys_calls::getpwuid_r) s_users_lookup;
char s_pw_buf[16384];

void clear_users() noexcept {
    std::memset(s_users, 0, sizeof s_users);
    s_users_count = 0;
}

user_entry* user_slot(uint32_t uid) noexcept {
    uint32_t i = (uid * 2654435761u) >> 23;  // 32 - log2(kUserSlots)
    for (;;) {
        user_entry* e = &s_users[i];
        if (!e->used || e->uid == uid) return e;
        i = (i + 1) & (kUserSlots - 1);
    }
}

uint32_t s_walk;  // the walk under way, for names valid only within it

}  // namespace

void check_user_cache(uint32_t walk) noexcept {
    s_walk = walk;
    file_identity passwd = identify("/etc/passwd");
    file_identity nsswitch = identify("/etc/nsswitch.conf");
    auto lookup = io::sys().getpwuid_r;
    if (!same_file(passwd, s_passwd_id) || !same_file(nsswitch, s_nsswitch_id) ||
        lookup != s_users_lookup) {
        clear_users();
        s_passwd_id = passwd;
        s_nsswitch_id = nsswitch;
        s_users_lookup = lookup;
    }
}

void lookup_user(uint32_t uid, char* out, size_t cap) noexcept {
    user_entry* e = user_slot(uid);
    if (e->used && (e->walk == 0 || e->walk == s_walk)) {
        io::copy_text(out, cap, e->name);
        return;
    }
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = io::sys().getpwuid_r(uid, &pw, s_pw_buf, sizeof s_pw_buf, &found);
    bool named = rc == 0 && found && found->pw_name;
    if (named)
        io::copy_text(out, cap, found->pw_name);
    else
        std::snprintf(out, cap, "%u", uid);

    if (!e->used && s_users_count >= kUserCapacity) {
        clear_users();
        e = user_slot(uid);
    }
    if (!e->used) ++s_users_count;
    e->used = true;
    e->uid = uid;
    e->walk = named ? 0 : s_walk;
    io::copy_text(e->name, sizeof e->name, out);
}

void read_user(int procfd, proc_path& path, char* user, size_t cap, proc_prev_t* e) noexcept {
    struct stat st;
    bool owner = fstatat(procfd, path.leaf(""), &st, 0) == 0;
    uint32_t uid;
    if (e && owner && e->owner_known && e->owner_uid == st.st_uid) {
        lookup_user(e->real_uid, user, cap);
        return;
    }
    if (read_real_uid(procfd, path, &uid)) {
        lookup_user(uid, user, cap);
        if (e && owner) {
            e->owner_known = true;
            e->owner_uid = st.st_uid;
            e->real_uid = uid;
        }
    }
    if (user[0] == '\0') io::copy_text(user, cap, "unknown");
}

}  // namespace tv

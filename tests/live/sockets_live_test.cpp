// Sockets, threads and open files of a child of the test, beside ss,
// /proc/PID/task and /proc/PID/fd read directly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "live/children.h"
#include "telvar.h"

namespace {

using json = nlohmann::ordered_json;
using livetest::Child;
using std::string;

// What the child reports of itself through shared memory.
struct child_facts {
    // Ports are in host byte order, as bound_port returns them.
    int tcp_port, client_port, udp_port;
    // Descriptor numbers are valid in the child alone; the parent only compares them with the fd
    // values it finds listed.
    int listen_fd, client_fd, accepted_fd, udp_fd, unix_fd, file_fd;
    char unix_path[108];
    char file_path[108];
    // Stays false on every early return of the setup, because an anonymous mapping starts out
    // zeroed and this is written last.
    bool ready;
};

// The mapping has to exist before the child is forked: MAP_SHARED then lets the parent read what
// the child writes, where ordinary memory would leave each with its own copy. Returns null when
// mmap fails.
child_facts* shared_facts() {
    void* p = mmap(nullptr, sizeof(child_facts), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<child_facts*>(p);
}

// Asks the kernel which port it gave the socket, after a bind to port 0 or after a connect that
// bound it implicitly. The port arrives in network order: 41234 is stored as bytes A1 12, which a
// little-endian machine would read as 4769 without ntohs.
int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// Port 0 leaves the choice of a free port to the kernel, so parallel runs do not collide.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Nothing here sets it to false, so a spinner runs until its process ends.
std::atomic<bool> s_spin{true};

// pause() returns after a signal handler has run, hence the loop. A paused thread uses no CPU
// time, which is why the busy-thread test can expect exactly 0.0 for it.
void* sleeper(void*) {
    for (;;) pause();
    return nullptr;
}

void* spinner(void*) {
    // volatile obliges the compiler to keep the increments as real memory accesses.
    volatile unsigned long n = 0;
    while (s_spin.load(std::memory_order_relaxed)) ++n;
    return nullptr;
}

// In the child: a TCP listener with one loopback connection (both ends), a
// UDP socket, a UNIX listener at a path, eight threads (one of them busy)
// and a file written with O_APPEND.
bool set_up_sockets(child_facts* f, const string& dir, bool busy_thread) {
    f->listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = loopback(0);
    if (bind(f->listen_fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return false;
    // The backlog of 16 is what ss prints as the send queue of a listener, so the expected row
    // reads "tcp LISTEN 0 16".
    if (listen(f->listen_fd, 16) != 0) return false;
    f->tcp_port = bound_port(f->listen_fd);
    f->client_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = loopback(f->tcp_port);
    // One thread can connect before it accepts: the kernel completes the handshake into the
    // listener's backlog, so a blocking connect does not wait for accept.
    if (connect(f->client_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    f->client_port = bound_port(f->client_fd);
    // A failure here is not tested at once; it shows in the value given to ready at the end.
    f->accepted_fd = accept(f->listen_fd, nullptr, nullptr);
    f->udp_fd = socket(AF_INET, SOCK_DGRAM, 0);
    // bind does not change the address it is given, so this still asks for port 0 and gets a port
    // of its own.
    if (bind(f->udp_fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return false;
    f->udp_port = bound_port(f->udp_fd);
    f->unix_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(f->unix_path, sizeof f->unix_path, "%s/sock", dir.c_str());
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", f->unix_path);
    if (bind(f->unix_fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) return false;
    if (listen(f->unix_fd, 4) != 0) return false;
    std::snprintf(f->file_path, sizeof f->file_path, "%s/held", dir.c_str());
    // The ten bytes written next put the file position at 10, which the open-files test expects
    // together with mode "a".
    f->file_fd = open(f->file_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (f->file_fd < 0 || write(f->file_fd, "0123456789", 10) != 10) return false;
    // Seven created threads and the main one make the eight tasks the tests count.
    for (int i = 0; i < 7; ++i) {
        pthread_t t;
        bool spin = busy_thread && i == 0;
        if (pthread_create(&t, nullptr, spin ? spinner : sleeper, nullptr) != 0) return false;
        // Linux allows a thread name 15 characters and a terminator; pthread_setname_np refuses a
        // longer one.
        char name[16];
        std::snprintf(name, sizeof name, spin ? "busy" : "idle-%d", i);
        pthread_setname_np(t, name);
    }
    // Set after all threads have been created and named, so a parent that sees it true can rely on
    // the other fields.
    f->ready = f->accepted_fd >= 0;
    return f->ready;
}

// Owns a fresh directory and removes it with its contents, including the socket file and the held
// file.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/telvar-sock-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const string& path() const { return path_; }

private:
    string path_;
};

// Returns the standard output of a shell command, read in chunks until fread gives 0. A popen that
// fails yields an empty string, and the exit status is not reported.
string run(const string& cmd) {
    string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[65536];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
}

// A socket may have several holders, so the whole list is searched; an empty list, as for a socket
// whose owner is not visible, gives false.
bool held_by(const json& row, pid_t pid) {
    for (const json& p : row["processes"])
        if (p["pid"] == pid) return true;
    return false;
}

// Strings are taken with get because dump() would put quotation marks around them. Null, like
// anything else that is neither string nor number, becomes the placeholder the caller passes.
string plain(const json& v, const char* none) {
    if (v.is_string()) return v.get<string>();
    if (v.is_number()) return v.dump();
    return none;
}

// A socket as ss -tuanx prints its first columns:
// "tcp LISTEN 0 16 127.0.0.1:41234 0.0.0.0:*", "u_str LISTEN 0 4 /tmp/x/sock 123 * 0".
string ss_words(const json& r) {
    std::ostringstream s;
    bool unx = r["family"] == "unix";
    string type = r["type"].is_string() ? r["type"].get<string>() : "";
    // A UNIX socket that is neither stream nor dgram is written as u_seq.
    string netid = unx ? (type == "stream" ? "u_str" : type == "dgram" ? "u_dgr" : "u_seq")
                       : r["protocol"].get<string>();
    s << netid << ' ' << r["state"].get<string>() << ' ' << plain(r["recv_queue"], "-") << ' '
      << plain(r["send_queue"], "-") << ' ';
    if (unx) {
        // For UNIX sockets ss puts the inode where a port would stand, separated by a space, and
        // then the peer as "*" and its inode, 0 when there is none.
        s << plain(r["local_address"], "*") << ' ' << r["inode"].dump() << " * "
          << plain(r["peer_inode"], "0");
    } else {
        bool v6 = r["family"] == "inet6";
        auto addr = [&](const json& a) {
            string t = a.is_string() ? a.get<string>() : (v6 ? "::" : "0.0.0.0");
            return v6 ? "[" + t + "]" : t;
        };
        // Port 0 means no port and is printed as "*".
        int lport = r["local_port"].get<int>();
        s << addr(r["local_address"]) << ':' << (lport ? std::to_string(lport) : "*") << ' '
          << addr(r["remote_address"]) << ':' << plain(r["remote_port"], "*");
    }
    return s.str();
}

// The first columns of each ss -tuanxp line that names pid among its users.
std::multiset<string> ss_of(pid_t pid) {
    // A multiset, so that two sockets printing the same words still count as two when the lists
    // are compared.
    std::multiset<string> out;
    std::istringstream lines(run("ss -tuanxpH"));
    string line;
    // The trailing comma keeps pid 123 from matching a line for pid 1234.
    string tag = "pid=" + std::to_string(pid) + ",";
    while (std::getline(lines, line)) {
        if (line.find(tag) == string::npos) continue;
        // Splitting on white space removes the padding ss adds to align its columns, so rows
        // compare word for word.
        std::istringstream words(line);
        std::vector<string> w;
        string word;
        while (words >> word) w.push_back(word);
        // Address and port are two words in a UNIX row but one word, joined by a colon, in an inet
        // row: 4 + 2 * 2 = 8 against 4 + 2 = 6. What follows, the users column among it, is
        // dropped.
        size_t n = w[0].rfind("u_", 0) == 0 ? 8 : 6;
        string first;
        for (size_t i = 0; i < n && i < w.size(); ++i) first += (i ? " " : "") + w[i];
        out.insert(first);
    }
    return out;
}

// Puts the library's rows into the same words as ss_of, so the two results can be compared with
// ==.
std::multiset<string> telvar_of(pid_t pid) {
    std::multiset<string> out;
    for (const json& r : json::parse(telvar_connections()))
        if (held_by(r, pid)) out.insert(ss_words(r));
    return out;
}

// Meant for /proc directories whose entries are named by number, such as task and fd; std::stoi
// throws on a name that does not start with one.
std::set<int> numbers_in(const string& dir) {
    std::set<int> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.insert(std::stoi(e.path().filename().string()));
    return out;
}

class SocketsLive : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the child is made, since the lambda below writes through this pointer
        // in the child.
        facts = shared_facts();
        ASSERT_NE(facts, nullptr);
        // The lambda captures this, so it reads busy when it runs; a derived fixture has to set
        // the flag before calling this SetUp.
        child = std::make_unique<Child>([&] { return set_up_sockets(facts, dir.path(), busy); },
                                        std::vector<string>{});
        ASSERT_TRUE(facts->ready) << "the child could not set up its sockets";
    }
    void TearDown() override {
        // Children forked by later tests must not inherit a library whose
        // worker threads they lack.
        telvar_cleanup();
        child.reset();
        munmap(facts, sizeof *facts);
    }
    bool busy = false;
    // Destroyed with the fixture, after TearDown has released the child that uses its files.
    TempDir dir;
    child_facts* facts = nullptr;
    std::unique_ptr<Child> child;
};

TEST_F(SocketsLive, TheChildsSocketsAreThoseSsShows) {
    pid_t pid = child->pid();
    std::multiset<string> ours = telvar_of(pid);
    EXPECT_EQ(ours, ss_of(pid));
    string lp = std::to_string(facts->tcp_port), cp = std::to_string(facts->client_port);
    // The one connection gives two ESTAB rows with the ports swapped, because the child holds both
    // ends.
    std::multiset<string> expected = {
        "tcp LISTEN 0 16 127.0.0.1:" + lp + " 0.0.0.0:*",
        "tcp ESTAB 0 0 127.0.0.1:" + cp + " 127.0.0.1:" + lp,
        "tcp ESTAB 0 0 127.0.0.1:" + lp + " 127.0.0.1:" + cp,
        "udp UNCONN 0 0 127.0.0.1:" + std::to_string(facts->udp_port) + " 0.0.0.0:*",
    };
    // UNIX rows carry inode numbers that cannot be written down in advance, so only inet rows are
    // held against the fixed list; the UNIX listener is looked up by its path below.
    std::multiset<string> inet;
    for (const string& s : ours)
        if (s.rfind("u_", 0) != 0) inet.insert(s);
    EXPECT_EQ(inet, expected);
    bool unix_listener = false;
    for (const json& r : json::parse(telvar_connections())) {
        if (!held_by(r, pid)) continue;
        for (const json& p : r["processes"]) {
            if (p["pid"] != pid) continue;
            // comm ends with a newline; cutting it to the length of the reported name removes that
            // before the comparison.
            EXPECT_EQ(p["name"], livetest::slurp("/proc/" + std::to_string(pid) + "/comm")
                                     .substr(0, p["name"].get<string>().size()));
        }
        if (r["family"] == "unix" && r["local_address"] == string(facts->unix_path)) {
            unix_listener = true;
            EXPECT_EQ(r["state"], "LISTEN");
            EXPECT_EQ(r["processes"][0]["fd"], facts->unix_fd);
        }
    }
    EXPECT_TRUE(unix_listener);
}

TEST_F(SocketsLive, ThreadsAreTheTasksOfProc) {
    pid_t pid = child->pid();
    string task = "/proc/" + std::to_string(pid) + "/task";
    json doc = json::parse(telvar_threads(pid));
    ASSERT_EQ(doc["pid"], pid);
    std::set<int> tids;
    for (const json& t : doc["threads"]) {
        int tid = t["tid"];
        tids.insert(tid);
        string comm = livetest::slurp(task + "/" + std::to_string(tid) + "/comm");
        // The newline is added because the kernel ends comm with one.
        EXPECT_EQ(t["name"].get<string>() + "\n", comm);
        EXPECT_EQ(t["nice"], 0);
        // For a normally scheduled task /proc shows the priority as 20 plus nice, so nice 0 gives
        // 20.
        EXPECT_EQ(t["priority"], 20);
        EXPECT_TRUE(t["cpu_percent"].is_null()) << "no share before a second reading";
    }
    // The two lists are read at different moments, but agree because the child starts and ends no
    // threads after its setup.
    EXPECT_EQ(tids, numbers_in(task));
    EXPECT_EQ(tids.size(), 8u);
}

TEST_F(SocketsLive, OpenFilesAreTheLinksOfProc) {
    pid_t pid = child->pid();
    string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    json doc = json::parse(telvar_open_files(pid));
    ASSERT_EQ(doc["pid"], pid);
    EXPECT_EQ(doc["denied"], json::array());
    std::set<int> fds;
    for (const json& f : doc["files"]) {
        int fd = f["fd"];
        fds.insert(fd);
        // For a socket the link is not a path but text like "socket:[12345]", and the target must
        // repeat it as it stands.
        string link = std::filesystem::read_symlink(fd_dir + "/" + std::to_string(fd)).string();
        EXPECT_EQ(f["target"], link);
        if (fd == facts->file_fd) {
            EXPECT_EQ(f["type"], "path");
            EXPECT_EQ(f["path"], facts->file_path);
            EXPECT_EQ(f["position"], 10);
            EXPECT_EQ(f["mode"], "a");
            // The mask limits the check to access mode and O_APPEND, since the kernel may report
            // further flags such as O_LARGEFILE.
            EXPECT_EQ(f["flags"].get<int>() & (O_ACCMODE | O_APPEND), O_WRONLY | O_APPEND);
        }
        if (fd == facts->listen_fd) {
            EXPECT_EQ(f["type"], "socket");
            ASSERT_TRUE(f["connection"].is_object()) << f.dump();
            EXPECT_EQ(f["connection"]["state"], "LISTEN");
            EXPECT_EQ(f["connection"]["local_port"], facts->tcp_port);
            EXPECT_EQ(f["connection"]["inode"], f["inode"]);
        }
        if (fd == facts->client_fd) {
            ASSERT_TRUE(f["connection"].is_object()) << f.dump();
            EXPECT_EQ(f["connection"]["state"], "ESTAB");
            EXPECT_EQ(f["connection"]["remote_port"], facts->tcp_port);
        }
        if (fd == facts->unix_fd) {
            ASSERT_TRUE(f["connection"].is_object()) << f.dump();
            EXPECT_EQ(f["connection"]["local_address"], string(facts->unix_path));
        }
    }
    EXPECT_EQ(fds, numbers_in(fd_dir));
}

TEST_F(SocketsLive, AnotherUserSeesTheSocketsButNotTheirOwnersOrFiles) {
    pid_t pid = child->pid();
    string text = livetest::output_as_nobody([] { return string(telvar_connections()); });
    ASSERT_FALSE(text.empty());
    int listener = 0;
    for (const json& r : json::parse(text)) {
        // The state is needed as well as the port: the accepted end of the connection has the same
        // local port as the listener.
        if (r["local_port"] == facts->tcp_port && r["state"] == "LISTEN") {
            ++listener;
            EXPECT_EQ(r["processes"], json::array()) << "no owner invented";
        }
    }
    EXPECT_EQ(listener, 1);
    string files = livetest::output_as_nobody([&] { return string(telvar_open_files(pid)); });
    // The null says the files could not be read, which an empty list would not, and denied names
    // the part that is missing.
    EXPECT_EQ(files, "{\"pid\":" + std::to_string(pid) + ",\"files\":null,\"denied\":[\"files\"]}");
    json threads = json::parse(livetest::output_as_nobody([&] { return string(telvar_threads(pid)); }));
    EXPECT_EQ(threads["threads"].size(), 8u) << "threads are the kernel's to show to anyone";
}

class BusyThreadLive : public SocketsLive {
protected:
    void SetUp() override {
        // Set first because the base SetUp starts the child, which decides then whether its first
        // thread spins.
        busy = true;
        SocketsLive::SetUp();
    }
};

TEST_F(BusyThreadLive, TheBusyThreadHasTheShare) {
    pid_t pid = child->pid();
    // The result is discarded; the call provides the earlier reading against which the next one
    // measures CPU time.
    telvar_threads(pid);
    usleep(500 * 1000);
    json doc = json::parse(telvar_threads(pid));
    int busy_seen = 0;
    for (const json& t : doc["threads"]) {
        ASSERT_TRUE(t["cpu_percent"].is_number()) << t.dump();
        if (t["name"] == "busy") {
            ++busy_seen;
            // A full CPU would give about 100; the low bound leaves room for a machine that is
            // busy with other work.
            EXPECT_GT(t["cpu_percent"].get<double>(), 10.0) << t.dump();
        } else {
            EXPECT_EQ(t["cpu_percent"].get<double>(), 0.0) << t.dump();
        }
    }
    EXPECT_EQ(busy_seen, 1);
}

// A task's CPU time in clock ticks, as the kernel counts it.
double task_ticks(pid_t pid, long tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself contain spaces or a ")", so fields are counted from the
    // last one.
    size_t close = line.rfind(')');
    if (close == string::npos) return -1;
    // Skipping ") " makes the first word field 3, the state; that is why the loop starts at 3 and
    // finds utime at 14 and stime at 15.
    std::istringstream rest(line.substr(close + 2));
    string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return utime + stime;
}

double now_seconds() {
    // The monotonic clock is unaffected by changes to the time of day, which would distort the
    // measured interval.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A host that reads the threads once a second and again 3 ms later (a
// sampler and a page): the later reading still spans the second, so the busy
// thread shows one CPU, not the 0 % or several hundred a 10 ms tick makes of
// 3 ms.
TEST_F(BusyThreadLive, ReadTwiceInQuickSuccessionTheBusyThreadStillShowsOneCpu) {
    pid_t pid = child->pid();
    long busy = -1;
    // Gives up after 200 tries 10 ms apart, about two seconds; busy then stays -1 and the
    // assertion after the loop fails.
    for (int wait = 0; wait < 200 && busy < 0; ++wait) {  // the child names it as it starts
        json first = json::parse(telvar_threads(pid));
        for (const json& t : first["threads"])
            if (t["name"] == "busy") busy = t["tid"].get<long>();
        if (busy < 0) usleep(10 * 1000);
    }
    ASSERT_GT(busy, 0);
    // Start of the reference measurement. With 100 ticks a second, 100 ticks gained over 1.003 s
    // come to about 99.7 %.
    double ticks_before = task_ticks(pid, busy), at_before = now_seconds();
    usleep(1000 * 1000);
    telvar_threads(pid);
    usleep(3 * 1000);
    json doc = json::parse(telvar_threads(pid));
    // A loaded machine may give the thread less than a CPU: the share is held
    // against its own CPU time since the first reading, which the third one,
    // 3 ms after the second, measures from; a 3 ms window reads 0 % or 300 %.
    double own = (task_ticks(pid, busy) - ticks_before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                 (now_seconds() - at_before) * 100.0;
    int busy_seen = 0;
    for (const json& t : doc["threads"]) {
        if (t["name"] != "busy") continue;
        ++busy_seen;
        ASSERT_TRUE(t["cpu_percent"].is_number()) << t.dump();
        double share = t["cpu_percent"];
        // With so small a share the tolerance would prove little: at 10 %, a wrong reading of 0
        // would still pass.
        if (own < 30.0) GTEST_SKIP() << "the machine gave the thread too little CPU to tell: " << own;
        // If the thread really had 98 %, readings from 83 to 113 pass, while the 0 or 300 of a 3
        // ms window fail.
        EXPECT_NEAR(share, own, 15.0) << t.dump();
        EXPECT_LT(share, 115.0) << t.dump();
    }
    EXPECT_EQ(busy_seen, 1);
}

// A child in a network namespace of its own lists only that namespace's
// sockets, and the machine's list does not show them.
TEST(SocketsNamespaceLive, ANamespaceHasItsOwnSockets) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Opened before the fork and kept open to the end, so the outer port stays taken while the
    // child binds the same number in its own namespace.
    int outer = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = loopback(0);
    ASSERT_EQ(bind(outer, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(outer, 1), 0);
    int outer_port = bound_port(outer);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        // Each failing step has its own exit code, which the parent's assertion prints as part of
        // the wait status.
        if (unshare(CLONE_NEWNET) != 0) _exit(2);
        // Made after unshare because a socket belongs to the namespace it was created in; it
        // serves only as the handle for the ioctl.
        int ctl = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
        ifr.ifr_flags = IFF_UP;
        if (ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0) _exit(3);
        int inner = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at = loopback(outer_port);  // the same port, free in here
        if (bind(inner, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(inner, 1) != 0)
            _exit(4);
        string text = telvar_connections();
        ssize_t ignored = write(out[1], text.data(), text.size());
        (void)ignored;
        // _exit ends the child without running the exit handlers and stream flushing it inherited
        // from the test process.
        _exit(0);
    }
    // The parent must drop its own write end, or the read loop would never see end of file.
    close(out[1]);
    string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status;
    // Waiting comes after reading: a child whose text exceeds the pipe's capacity blocks in write
    // until someone reads, so waiting first could hang both.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    json inside = json::parse(text);
    std::vector<string> inet;
    for (const json& r : inside)
        if (r["family"] != "unix") inet.push_back(ss_words(r));
    // An exact list: the outer listener must not appear, nor does the child's unbound control
    // socket get a row.
    EXPECT_EQ(inet, std::vector<string>{"tcp LISTEN 0 1 127.0.0.1:" + std::to_string(outer_port) +
                                        " 0.0.0.0:*"});
    // Both listeners have the same address and port, so inode numbers are used to tell the sockets
    // of the two namespaces apart.
    std::set<uint64_t> inside_inodes;
    for (const json& r : inside) inside_inodes.insert(r["inode"].get<uint64_t>());
    int outer_listeners = 0;
    for (const json& r : json::parse(telvar_connections())) {
        if (r["family"] != "unix") EXPECT_EQ(inside_inodes.count(r["inode"]), 0u) << r.dump();
        // If the inner listener leaked into this list, the shared port number would make the count
        // two.
        if (r["local_port"] == outer_port && r["state"] == "LISTEN") ++outer_listeners;
    }
    EXPECT_EQ(outer_listeners, 1);
    close(outer);
    telvar_cleanup();
}

// Tens of thousands of descriptors where the limits allow them (half of
// the hard RLIMIT_NOFILE, or 35,000 when the limit can be raised to 70,000),
// one socket held by about as many as the rest.
struct many_facts {
    int files, socket_copies;
    bool ready;
};

TEST(SocketsManyDescriptorsLive, EveryDescriptorAndEveryHolderIsListed) {
    void* mem = mmap(nullptr, sizeof(many_facts), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* facts = static_cast<many_facts*>(mem);
    *facts = many_facts{};
    Child child(
        [facts] {
            // Raising the hard limit takes privilege; without it the soft limit is raised to the
            // existing hard limit instead.
            rlimit lim{70000, 70000};
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
                getrlimit(RLIMIT_NOFILE, &lim);
                lim.rlim_cur = lim.rlim_max;
                if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
            }
            // Leaves 64 numbers for descriptors already open. With a limit of 70000 the room is
            // 69936, split into 34968 files and 34968 socket copies.
            int room = static_cast<int>(lim.rlim_cur) - 64;
            facts->files = room / 2;
            facts->socket_copies = room - facts->files;
            int file = open("/dev/null", O_RDONLY);
            // Starts at 1 because the descriptor from open is the first of the count; the socket
            // loop below does the same.
            for (int i = 1; i < facts->files; ++i)
                if (dup(file) < 0) return false;
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in any = loopback(0);
            if (bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return false;
            for (int i = 1; i < facts->socket_copies; ++i)
                if (dup(s) < 0) return false;
            facts->ready = true;
            return true;
        },
        {});
    ASSERT_TRUE(facts->ready) << "the child could not open its descriptors";
    // Guards against a run too small to mean anything; it needs a limit of at least 19064.
    ASSERT_GE(facts->files + facts->socket_copies, 19000);
    pid_t pid = child.pid();
    json doc = json::parse(telvar_open_files(pid));
    std::set<int> fds;
    uint64_t socket_inode = 0;
    for (const json& f : doc["files"]) {
        fds.insert(f["fd"].get<int>());
        if (f["type"] == "socket") socket_inode = f["inode"];
    }
    EXPECT_EQ(fds, numbers_in("/proc/" + std::to_string(pid) + "/fd"));
    // At least, not exactly, because the child may hold other descriptors, such as its standard
    // streams.
    EXPECT_GE(fds.size(), static_cast<size_t>(facts->files + facts->socket_copies));
    size_t holders = 0;
    for (const json& r : json::parse(telvar_connections()))
        if (r["inode"] == socket_inode) holders = r["processes"].size();
    // Holders are counted by descriptor, not by process: one child with 34968 copies must give
    // 34968 entries.
    EXPECT_EQ(holders, static_cast<size_t>(facts->socket_copies));
    telvar_cleanup();
    // Ends only the parent's view; the child, released when the test returns, has its own mapping
    // of the pages.
    munmap(mem, sizeof(many_facts));
}

}  // namespace

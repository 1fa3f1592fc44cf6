// Sockets, threads and open files on fake machines: the kernel's netlink
// answers given through the system-call seam, /proc/net where netlink is
// refused, fake /proc trees for the descriptors and threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "collectors/sock_diag.h"
#include "processes/open_files.h"
#include "telvar.h"
#include "test_support.h"

namespace {

using std::string;
using tvtest::SysSeam;
using tvtest::TempTree;

// ---- the kernel's side of the conversation ---------------------------------------

template <class T>
string bytes_of(const T& v) {
    // The size is passed along, so zero bytes inside the struct survive. This copies the memory as
    // it is and suits only plain structs without pointers.
    return string(reinterpret_cast<const char*>(&v), sizeof v);
}

// Netlink messages start on 4-byte boundaries. Without the zeros, a message put behind another
// would not begin where the reader steps to.
string padded(string s) {
    s.resize(NLMSG_ALIGN(s.size()), '\0');
    return s;
}

string message(uint16_t type, const string& body) {
    nlmsghdr h{};
    // The length counts the 16-byte header and the body but not the padding: a 4-byte body gives
    // 20.
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
    h.nlmsg_type = type;
    h.nlmsg_flags = NLM_F_MULTI;
    return padded(bytes_of(h) + body);
}

// Ends a dump. The body is a 4-byte status of zero, and the whole message is 20 bytes, which
// ends_a_dump compares as a block.
string done() { return message(NLMSG_DONE, string(4, '\0')); }

string refused(int err) {
    nlmsgerr e{};
    // Callers pass a positive errno; the kernel reports it negated, so ENOENT travels as -2.
    e.error = -err;
    return message(NLMSG_ERROR, bytes_of(e));
}

// One row of a TCP or UDP dump. The state is the kernel's number: in the tests below 1 is shown as
// ESTAB, 6 as TIME-WAIT, 7 as UNCONN and 10 as LISTEN.
string inet_socket(uint8_t family, uint8_t state, const char* src, uint16_t sport,
                   const char* dst, uint16_t dport, uint32_t rq, uint32_t wq, uint32_t uid,
                   uint32_t inode) {
    inet_diag_msg m{};
    m.idiag_family = family;
    m.idiag_state = state;
    // Ports go in network byte order, while the queues, uid and inode below stay in the machine's
    // own.
    m.id.idiag_sport = htons(sport);
    m.id.idiag_dport = htons(dport);
    // For AF_INET this fills only the first 4 of 16 address bytes; the rest are zero from the
    // initializer above.
    inet_pton(family, src, m.id.idiag_src);
    inet_pton(family, dst, m.id.idiag_dst);
    m.idiag_rqueue = rq;
    m.idiag_wqueue = wq;
    m.idiag_uid = uid;
    m.idiag_inode = inode;
    return message(SOCK_DIAG_BY_FAMILY, bytes_of(m));
}

string attribute(uint16_t type, const string& data) {
    rtattr a{};
    // The length leaves out the padding, which lets the reader find the exact end of a name. Five
    // bytes of data give a length of 9 in a block of 12; counting the padding would add three zero
    // bytes to an abstract name, where zeros are significant.
    a.rta_len = static_cast<uint16_t>(RTA_LENGTH(data.size()));
    a.rta_type = type;
    string s = bytes_of(a) + data;
    s.resize(RTA_ALIGN(s.size()), '\0');
    return s;
}

// The attributes arrive already encoded and padded, so several can simply be joined. What is left
// out here, such as the peer or the queue lengths, is expected as null in the document, not as 0.
string unix_socket(uint8_t type, uint8_t state, uint32_t ino, const string& attrs) {
    unix_diag_msg m{};
    m.udiag_family = AF_UNIX;
    m.udiag_type = type;
    m.udiag_state = state;
    m.udiag_ino = ino;
    return message(SOCK_DIAG_BY_FAMILY, bytes_of(m) + attrs);
}

string u32(uint32_t v) { return bytes_of(v); }

// The fake kernel: each table's answers, one recv each, queued on the
// socket the request came by, so that what a reader leaves unread stays
// there as it would; a table without answers is refused as a kernel without
// its diag module refuses it.
struct FakeKernel {
    // Makes every socket call fail, so that no table can be had from netlink.
    bool refuse_socket = false;
    // Keyed by table kind, one string for each recv. A missing key and an empty list differ: the
    // first is refused with ENOENT, the second is a table that exists and has no rows.
    std::map<int, std::vector<string>> answers;
    string forged;  // sent ahead of each answer from another socket (port 4242)
    // Sender 0 is the kernel, as in a real netlink address.
    std::map<int, std::deque<std::pair<int, string>>> queued;  // fd: (sender, bytes)
    // Each socket gets a number of its own, so messages left on one cannot turn up on the next.
    int next_fd = 977;
};
// The seam takes plain functions with no argument for context, so the fakes reach the running
// test's kernel through this pointer. It is set in SetUp and is null between tests.
FakeKernel* s_kernel;

int kind_of(const uint8_t* req) {
    // Family and protocol are the first two bytes of both the inet and the UNIX diag request, so
    // they can be read before it is known which one this is.
    uint8_t family = req[0], protocol = req[1];
    if (family == AF_UNIX) return tv::kind_unix;
    bool v6 = family == AF_INET6;
    if (protocol == IPPROTO_TCP) return v6 ? tv::kind_tcp6 : tv::kind_tcp4;
    return v6 ? tv::kind_udp6 : tv::kind_udp4;
}

bool ends_a_dump(const string& chunk) {
    string end = done();
    // The size is checked first because the subtraction is unsigned and would wrap for a chunk
    // shorter than 20 bytes.
    return chunk.size() >= end.size() && chunk.compare(chunk.size() - end.size(), end.size(), end) == 0;
}

int fake_socket(int, int, int) {
    if (!s_kernel->refuse_socket) return s_kernel->next_fd++;
    errno = EACCES;
    return -1;
}
// The whole answer is queued at the moment of the request, and fake_recv then hands it out piece
// by piece. The request is expected to lie complete in the first buffer of the message.
ssize_t fake_sendmsg(int fd, const msghdr* msg, int) {
    const auto* p = static_cast<const uint8_t*>(msg->msg_iov[0].iov_base);
    auto& queue = s_kernel->queued[fd];
    // Put ahead of the real answer, so a reader that ignores the sender meets it first.
    if (!s_kernel->forged.empty()) queue.emplace_back(4242, s_kernel->forged);
    auto it = s_kernel->answers.find(kind_of(p + NLMSG_HDRLEN));
    if (it == s_kernel->answers.end()) {
        queue.emplace_back(0, refused(ENOENT));
    } else {
        for (const string& chunk : it->second) queue.emplace_back(0, chunk);
        // Tests may leave out the end of the dump, and it is then added as a message of its own.
        // In the broken-answer test this is what stays unread on the socket.
        if (it->second.empty() || !ends_a_dump(it->second.back())) queue.emplace_back(0, done());
    }
    return static_cast<ssize_t>(msg->msg_iov[0].iov_len);
}
// Like a datagram socket: each call takes one chunk, and whatever does not fit the buffer is lost.
ssize_t fake_recv(int fd, void* buf, size_t cap, int, struct sockaddr* from, socklen_t* len) {
    auto& queue = s_kernel->queued[fd];
    if (queue.empty()) {
        errno = EAGAIN;  // a reader that waits for more than was sent
        return -1;
    }
    // This has to be a copy. A reference into the queue would dangle after pop_front.
    auto [sender, chunk] = queue.front();
    queue.pop_front();
    sockaddr_nl who{};
    who.nl_family = AF_NETLINK;
    who.nl_pid = static_cast<uint32_t>(sender);
    std::memcpy(from, &who, std::min<size_t>(*len, sizeof who));
    size_t n = std::min(cap, chunk.size());
    std::memcpy(buf, chunk.data(), n);
    // Returns the full length of the chunk even where less was copied, as recv does with
    // MSG_TRUNC, so the reader can tell that its buffer was too small.
    return static_cast<ssize_t>(chunk.size());
}
int fake_close(int fd) {
    // Unread messages go with the socket, as they do when a real one is closed.
    s_kernel->queued.erase(fd);
    return 0;
}

// With 100 ticks a second, a thread's 300 ticks read as 3.00 seconds; with four CPUs, a quarter of
// the machine's ticks is 100 %. Every other name, the page size among them, gets 4096.
long fixed_sysconf(int name) {
    if (name == _SC_CLK_TCK) return 100;
    if (name == _SC_NPROCESSORS_ONLN) return 4;
    return 4096;
}

// A machine made of the fake kernel and a temporary tree. Tests fill both before they call the
// library; the seam is already switched when the test body starts.
class FakeMachine : public ::testing::Test {
protected:
    void SetUp() override {
        s_kernel = &kernel;
        seam->socket = fake_socket;
        seam->sendmsg = fake_sendmsg;
        seam->recvfrom = fake_recv;
        seam->close = fake_close;
        seam->sysconf = fixed_sysconf;
    }
    void TearDown() override {
        // Cleanup runs while the seam and the kernel are still in place, so a socket closed here
        // still reaches fake_close with a valid s_kernel.
        telvar_cleanup();
        s_kernel = nullptr;
    }
    // Targets such as socket:[5001] name no real file. The link may dangle, because its text is
    // what counts. Creating the same link twice throws.
    void link(const string& rel, const string& target) {
        std::filesystem::create_directories(std::filesystem::path(tree.path() + rel).parent_path());
        std::filesystem::create_symlink(target, tree.path() + rel);
    }
    FakeKernel kernel;
    SysSeam seam;
    TempTree tree;
};

// ---- connections ---------------------------------------------------------------------

const string kNoPeer = "\"remote_address\":null,\"remote_port\":null,\"interface\":null";

TEST_F(FakeMachine, NetlinkAnswersAreTheDocumentAndTheOwnersTheFdLinks) {
    // Two sockets share the first recv and the end comes alone in a second one, while the tables
    // below put rows and end together. The reader has to handle both.
    kernel.answers[tv::kind_tcp4] = {
        inet_socket(AF_INET, 10, "127.0.0.1", 8080, "0.0.0.0", 0, 0, 128, 1000, 5001) +
            inet_socket(AF_INET, 6, "10.0.0.2", 40000, "10.0.0.9", 443, 0, 0, 0, 0),
        done()};
    kernel.answers[tv::kind_tcp6] = {
        inet_socket(AF_INET6, 1, "::1", 5432, "::ffff:127.0.0.1", 41000, 3, 7, 33, 5002) + done()};
    kernel.answers[tv::kind_udp4] = {
        inet_socket(AF_INET, 7, "0.0.0.0", 68, "0.0.0.0", 0, 0, 0, 0, 5003) + done()};
    // udp6 has no answers: refused, and /proc/net/udp6 stands in.
    tree.write("/proc/net/udp6",
               "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
               "  1: 00000000000000000000000001000000:0223 00000000000000000000000000000000:0000 07 00000000:00000002 00:00000000 00000000   108        0 5004 2 0000000000000000 0\n");
    // The path is sent with three extra zero bytes, which must not show in the document.
    string path = "/run/app.sock";
    // The length is given because the literal contains zero bytes. A leading zero marks an
    // abstract name, and each zero is written as @, giving @ab@c.
    string abstract = string("\0ab\0c", 5);
    // The queue attribute holds two numbers, receive 1 and then send 64. The uid is sent as 0 for
    // the first socket and not at all for the others, which separates 0 from null.
    kernel.answers[tv::kind_unix] = {
        unix_socket(SOCK_STREAM, 10, 5005,
                    attribute(UNIX_DIAG_NAME, path + string(3, '\0')) +
                        attribute(UNIX_DIAG_RQLEN, u32(1) + u32(64)) + attribute(UNIX_DIAG_UID, u32(0))) +
            unix_socket(SOCK_DGRAM, 7, 5006, attribute(UNIX_DIAG_NAME, abstract)),
        unix_socket(SOCK_SEQPACKET, 1, 5007, attribute(UNIX_DIAG_PEER, u32(5008))) + done()};
    // pid 40 holds the listener twice and the UNIX socket; 41 the listener.
    tree.write("/proc/40/comm", "server\n");
    // Holders are listed by pid and then by descriptor, and one process appears once for each
    // descriptor: 40 with 3 and 7, then 41 with 0. Descriptor 8 is an ordinary file and joins
    // nothing.
    link("/proc/40/fd/3", "socket:[5001]");
    link("/proc/40/fd/4", "socket:[5005]");
    link("/proc/40/fd/7", "socket:[5001]");
    link("/proc/40/fd/8", "/var/log/x");
    tree.write("/proc/41/comm", "worker\n");
    link("/proc/41/fd/0", "socket:[5001]");
    tree.mkdir("/proc/42/fd");  // no comm, no sockets
    // Rows follow the order tcp4, tcp6, udp4, unix, with the tables read from /proc/net last. The
    // TIME-WAIT socket has inode 0 and so no holders. In the udp6 row, port 0223 is hexadecimal
    // for 547, and the queue pair is send before receive.
    const string expected =
        "[{\"family\":\"inet\",\"type\":\"stream\",\"protocol\":\"tcp\",\"state\":\"LISTEN\","
        "\"local_address\":\"127.0.0.1\",\"local_port\":8080," + kNoPeer +
        ",\"recv_queue\":0,\"send_queue\":128,\"uid\":1000,\"inode\":5001,\"peer_inode\":null,"
        "\"processes\":[{\"pid\":40,\"name\":\"server\",\"fd\":3},{\"pid\":40,\"name\":\"server\","
        "\"fd\":7},{\"pid\":41,\"name\":\"worker\",\"fd\":0}]},"
        "{\"family\":\"inet\",\"type\":\"stream\",\"protocol\":\"tcp\",\"state\":\"TIME-WAIT\","
        "\"local_address\":\"10.0.0.2\",\"local_port\":40000,\"remote_address\":\"10.0.0.9\","
        "\"remote_port\":443,\"interface\":null,\"recv_queue\":0,\"send_queue\":0,\"uid\":0,"
        "\"inode\":0,\"peer_inode\":null,\"processes\":[]},"
        "{\"family\":\"inet6\",\"type\":\"stream\",\"protocol\":\"tcp\",\"state\":\"ESTAB\","
        "\"local_address\":\"::1\",\"local_port\":5432,\"remote_address\":\"::ffff:127.0.0.1\","
        "\"remote_port\":41000,\"interface\":null,\"recv_queue\":3,\"send_queue\":7,\"uid\":33,"
        "\"inode\":5002,\"peer_inode\":null,\"processes\":[]},"
        "{\"family\":\"inet\",\"type\":\"dgram\",\"protocol\":\"udp\",\"state\":\"UNCONN\","
        "\"local_address\":\"0.0.0.0\",\"local_port\":68," + kNoPeer +
        ",\"recv_queue\":0,\"send_queue\":0,\"uid\":0,\"inode\":5003,\"peer_inode\":null,"
        "\"processes\":[]},"
        "{\"family\":\"unix\",\"type\":\"stream\",\"protocol\":null,\"state\":\"LISTEN\","
        "\"local_address\":\"/run/app.sock\",\"local_port\":null," + kNoPeer +
        ",\"recv_queue\":1,\"send_queue\":64,\"uid\":0,\"inode\":5005,\"peer_inode\":null,"
        "\"processes\":[{\"pid\":40,\"name\":\"server\",\"fd\":4}]},"
        "{\"family\":\"unix\",\"type\":\"dgram\",\"protocol\":null,\"state\":\"UNCONN\","
        "\"local_address\":\"@ab@c\",\"local_port\":null," + kNoPeer +
        ",\"recv_queue\":null,\"send_queue\":null,\"uid\":null,\"inode\":5006,\"peer_inode\":null,"
        "\"processes\":[]},"
        "{\"family\":\"unix\",\"type\":\"seqpacket\",\"protocol\":null,\"state\":\"ESTAB\","
        "\"local_address\":null,\"local_port\":null," + kNoPeer +
        ",\"recv_queue\":null,\"send_queue\":null,\"uid\":null,\"inode\":5007,\"peer_inode\":5008,"
        "\"processes\":[]},"
        // Refused by netlink: from /proc/net/udp6, after the tables netlink gave.
        "{\"family\":\"inet6\",\"type\":\"dgram\",\"protocol\":\"udp\",\"state\":\"UNCONN\","
        "\"local_address\":\"::1\",\"local_port\":547," + kNoPeer +
        ",\"recv_queue\":2,\"send_queue\":0,\"uid\":108,\"inode\":5004,\"peer_inode\":null,"
        "\"processes\":[]}]";
    EXPECT_EQ(string(telvar_connections()), expected);
}

// /proc/net as the kernel writes it, for a caller netlink refuses outright.
void write_proc_net(const TempTree& tree) {
    const string title =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    tree.write("/proc/net/tcp",
               title +
                   "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000005 00:00000000 00000000  1000        0 6001 1 0000000000000000 100 0 0 10 0\n"
                   "   1: 0200000A:9C40 0900000A:01BB 01 00000010:00000000 02:000000F5 00000000     0        0 6002 2 0000000000000000 20 4 30 10 -1\n");
    // A table with its title and no rows was read successfully and is empty, which is not the same
    // as a missing file.
    tree.write("/proc/net/tcp6", title);
    tree.write("/proc/net/udp", title + "  5: 00000000:0044 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 6003 2 0000000000000000 0\n");
    tree.write("/proc/net/udp6", title);
    // The state alone does not tell a listener. Rows 6004 and 6006 both have 01, and the flag
    // 00010000 makes the first LISTEN while the other is UNCONN. State 03 becomes ESTAB and 02
    // SYN-SENT; a row without a path has a null address.
    tree.write("/proc/net/unix",
               "Num       RefCount Protocol Flags    Type St Inode Path\n"
               "0000000000000000: 00000002 00000000 00010000 0001 01 6004 /run/x.sock\n"
               "0000000000000000: 00000003 00000000 00000000 0001 03 6005\n"
               "0000000000000000: 00000002 00000000 00000000 0002 01 6006 @name\n"
               "0000000000000000: 00000002 00000000 00000000 0005 02 6007\n");
}

TEST_F(FakeMachine, RefusedNetlinkFallsBackToProcNet) {
    kernel.refuse_socket = true;
    write_proc_net(tree);
    // UNIX rows have null queues and uid here, since /proc/net/unix has no such columns.
    const string expected =
        "[{\"family\":\"inet\",\"type\":\"stream\",\"protocol\":\"tcp\",\"state\":\"LISTEN\","
        "\"local_address\":\"127.0.0.1\",\"local_port\":8080," + kNoPeer +
        ",\"recv_queue\":5,\"send_queue\":0,\"uid\":1000,\"inode\":6001,\"peer_inode\":null,"
        "\"processes\":[]},"
        "{\"family\":\"inet\",\"type\":\"stream\",\"protocol\":\"tcp\",\"state\":\"ESTAB\","
        "\"local_address\":\"10.0.0.2\",\"local_port\":40000,\"remote_address\":\"10.0.0.9\","
        "\"remote_port\":443,\"interface\":null,\"recv_queue\":0,\"send_queue\":16,\"uid\":0,"
        "\"inode\":6002,\"peer_inode\":null,\"processes\":[]},"
        "{\"family\":\"inet\",\"type\":\"dgram\",\"protocol\":\"udp\",\"state\":\"UNCONN\","
        "\"local_address\":\"0.0.0.0\",\"local_port\":68," + kNoPeer +
        ",\"recv_queue\":0,\"send_queue\":0,\"uid\":0,\"inode\":6003,\"peer_inode\":null,"
        "\"processes\":[]},"
        "{\"family\":\"unix\",\"type\":\"stream\",\"protocol\":null,\"state\":\"LISTEN\","
        "\"local_address\":\"/run/x.sock\",\"local_port\":null," + kNoPeer +
        ",\"recv_queue\":null,\"send_queue\":null,\"uid\":null,\"inode\":6004,\"peer_inode\":null,"
        "\"processes\":[]},"
        "{\"family\":\"unix\",\"type\":\"stream\",\"protocol\":null,\"state\":\"ESTAB\","
        "\"local_address\":null,\"local_port\":null," + kNoPeer +
        ",\"recv_queue\":null,\"send_queue\":null,\"uid\":null,\"inode\":6005,\"peer_inode\":null,"
        "\"processes\":[]},"
        "{\"family\":\"unix\",\"type\":\"dgram\",\"protocol\":null,\"state\":\"UNCONN\","
        "\"local_address\":\"@name\",\"local_port\":null," + kNoPeer +
        ",\"recv_queue\":null,\"send_queue\":null,\"uid\":null,\"inode\":6006,\"peer_inode\":null,"
        "\"processes\":[]},"
        "{\"family\":\"unix\",\"type\":\"seqpacket\",\"protocol\":null,\"state\":\"SYN-SENT\","
        "\"local_address\":null,\"local_port\":null," + kNoPeer +
        ",\"recv_queue\":null,\"send_queue\":null,\"uid\":null,\"inode\":6007,\"peer_inode\":null,"
        "\"processes\":[]}]";
    EXPECT_EQ(string(telvar_connections()), expected);
}

// An answer that breaks off or lies about its length drops what that table
// gave so far and reads the table from /proc/net instead; the other tables
// keep their netlink rows.
TEST_F(FakeMachine, ABrokenAnswerFallsBackForItsTableOnly) {
    // Supplies the rows 6001 and 6002 that must replace the broken tcp4 answer. It also has UDP
    // and UNIX rows, which must stay out because netlink answers for those tables.
    write_proc_net(tree);
    string lying = inet_socket(AF_INET, 10, "127.0.0.1", 1, "0.0.0.0", 0, 0, 0, 0, 7001);
    nlmsghdr h;
    // The header is copied out, changed and copied back, since the bytes of a string are no
    // nlmsghdr object to write through.
    std::memcpy(&h, lying.data(), sizeof h);
    // The message is really 88 bytes long, so 4000 points far past the end of what was received.
    h.nlmsg_len = 4000;
    std::memcpy(lying.data(), &h, sizeof h);
    // The first case sends a sound row, 7002, ahead of the broken message. It must vanish too, or
    // the table would mix netlink rows with those of /proc/net.
    const struct {
        const char* what;
        std::vector<string> tcp4;
    } cases[] = {
        {"length past the answer",
         {inet_socket(AF_INET, 10, "127.0.0.1", 2, "0.0.0.0", 0, 0, 0, 0, 7002), lying}},
        {"body shorter than a socket", {message(SOCK_DIAG_BY_FAMILY, string(8, '\0'))}},
        {"an error without its code", {message(NLMSG_ERROR, string(2, '\0'))}},
        {"kernel error", {refused(EPERM)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty kernel, so nothing carries over from the one before.
        kernel.answers.clear();
        kernel.answers[tv::kind_tcp4] = c.tcp4;
        kernel.answers[tv::kind_udp4] = {
            inet_socket(AF_INET, 7, "0.0.0.0", 53, "0.0.0.0", 0, 0, 0, 0, 7003) + done()};
        kernel.answers[tv::kind_tcp6] = {
            inet_socket(AF_INET6, 10, "::", 22, "::", 0, 0, 0, 0, 7004) + done()};
        // These need an explicit empty dump. Without a key they would be refused, and the rows of
        // /proc/net/unix would join the list.
        for (int k : {tv::kind_udp6, tv::kind_unix}) kernel.answers[k] = {done()};
        // What the broken dump left unread must not be read as the next
        // table's answer.
        std::vector<std::pair<string, uint64_t>> rows;
        for (const auto& r : tvtest::parse_json(telvar_connections()))
            rows.emplace_back(r["protocol"], r["inode"]);
        // The tables netlink gave come first, and tcp4 follows from /proc/net. Neither 7001 nor
        // 7002 is left.
        EXPECT_EQ(rows, (std::vector<std::pair<string, uint64_t>>{
                            {"tcp", 7004}, {"udp", 7003}, {"tcp", 6001}, {"tcp", 6002}}));
    }
}

// Only the kernel answers a dump: a message another process sends to the
// library's netlink socket is not taken for part of it.
TEST_F(FakeMachine, MessagesFromAnotherSenderAreNoPartOfTheAnswer) {
    // The forged message is a complete dump with its own end. A reader that took it for the
    // kernel's would list inode 6666 and stop before the real row.
    kernel.forged = inet_socket(AF_INET, 10, "6.6.6.6", 666, "0.0.0.0", 0, 0, 0, 0, 6666) + done();
    kernel.answers[tv::kind_tcp4] = {
        inet_socket(AF_INET, 10, "127.0.0.1", 80, "0.0.0.0", 0, 0, 0, 0, 80) + done()};
    // Empty dumps for the other tables keep the result down to the one tcp4 row.
    for (int k : {tv::kind_tcp6, tv::kind_udp4, tv::kind_udp6, tv::kind_unix}) kernel.answers[k] = {done()};
    std::vector<uint64_t> inodes;
    for (const auto& r : tvtest::parse_json(telvar_connections())) inodes.push_back(r["inode"]);
    EXPECT_EQ(inodes, std::vector<uint64_t>{80});
}

// The tree is empty, so the /proc/net files are missing as well as netlink. The caller still gets
// a valid list, and only the error message tells this from a machine without sockets.
TEST_F(FakeMachine, NoSocketTableAtAllIsAnEmptyListWithAMessage) {
    kernel.refuse_socket = true;
    EXPECT_STREQ(telvar_connections(), "[]");
    EXPECT_STREQ(telvar_last_error(),
                 "Failed to read the socket table: netlink and /proc/net refused");
}

// ---- open files ------------------------------------------------------------------------

TEST_F(FakeMachine, OpenFilesNameEachKindAndJoinSocketsToTheirConnection) {
    // Inode 900 ties this row to descriptor 3 below.
    kernel.answers[tv::kind_tcp4] = {
        inet_socket(AF_INET, 1, "127.0.0.1", 8080, "127.0.0.1", 50000, 0, 0, 0, 900) + done()};
    tree.write("/proc/7/stat", "7 (app) S 1 7 7 0 -1 0 0 0 0 0 5 3 0 0 20 0 2 0 100 0 0\n");
    link("/proc/7/fd/0", "/dev/null");
    link("/proc/7/fd/1", "pipe:[12]");
    link("/proc/7/fd/3", "socket:[900]");
    // The kind is written with brackets here and without them on the next descriptor; both must
    // give the bare name.
    link("/proc/7/fd/4", "anon_inode:[eventpoll]");
    link("/proc/7/fd/5", "anon_inode:inotify");
    link("/proc/7/fd/6", "net:[4026531840]");
    link("/proc/7/fd/9", "socket:[901]");  // not in the table (another namespace)
    // Flags are octal: 0100000 is 32768. The access mode is in the lowest bits, and 0 there gives
    // the mode r.
    tree.write("/proc/7/fdinfo/0", "pos:\t0\nflags:\t0100000\nmnt_id:\t25\nino:\t5\n");
    tree.write("/proc/7/fdinfo/1", "pos:\t0\nflags:\t01\nmnt_id:\t14\n");
    // Octal 02004002 is 524288 + 2048 + 2 = 526338; the final 2 means read and write, hence r+.
    tree.write("/proc/7/fdinfo/3", "pos:\t0\nflags:\t02004002\n");
    tree.write("/proc/7/fdinfo/4", "pos:\t0\nflags:\t02\ntfd:        5 events:       19\n");
    // Octal 02002002 is 525314. It includes the append bit 02000 next to read and write, which
    // turns r+ into a+.
    tree.write("/proc/7/fdinfo/5", "pos:\t12\nflags:\t02002002\n");
    // fd 6 has no fdinfo (closed in between): its position and flags are unknown.
    tree.write("/proc/7/fdinfo/9", "pos:\tx\nflags:\t9\n");
    // Builds the members common to all rows and takes the rest as ready JSON. The target is not
    // escaped, so it must not contain quotes or backslashes.
    auto file = [](int fd, const string& target, const char* type, const string& rest) {
        return "{\"fd\":" + std::to_string(fd) + ",\"target\":\"" + target + "\",\"type\":\"" +
               type + "\"," + rest + "}";
    };
    // Only descriptor 3 has a connection object, and that has no list of processes, unlike a row
    // of telvar_connections. Socket 901 keeps its inode although its connection is null.
    const string expected =
        "{\"pid\":7,\"files\":[" +
        file(0, "/dev/null", "path",
             "\"path\":\"/dev/null\",\"inode\":null,\"anon_kind\":null,\"position\":0,"
             "\"flags\":32768,\"mode\":\"r\",\"connection\":null") + "," +
        file(1, "pipe:[12]", "pipe",
             "\"path\":null,\"inode\":12,\"anon_kind\":null,\"position\":0,\"flags\":1,"
             "\"mode\":\"w\",\"connection\":null") + "," +
        file(3, "socket:[900]", "socket",
             "\"path\":null,\"inode\":900,\"anon_kind\":null,\"position\":0,\"flags\":526338,"
             "\"mode\":\"r+\",\"connection\":{\"family\":\"inet\",\"type\":\"stream\","
             "\"protocol\":\"tcp\",\"state\":\"ESTAB\",\"local_address\":\"127.0.0.1\","
             "\"local_port\":8080,\"remote_address\":\"127.0.0.1\",\"remote_port\":50000,"
             "\"interface\":null,\"recv_queue\":0,\"send_queue\":0,\"uid\":0,\"inode\":900,"
             "\"peer_inode\":null}") + "," +
        file(4, "anon_inode:[eventpoll]", "anon_inode",
             "\"path\":null,\"inode\":null,\"anon_kind\":\"eventpoll\",\"position\":0,"
             "\"flags\":2,\"mode\":\"r+\",\"connection\":null") + "," +
        file(5, "anon_inode:inotify", "anon_inode",
             "\"path\":null,\"inode\":null,\"anon_kind\":\"inotify\",\"position\":12,"
             "\"flags\":525314,\"mode\":\"a+\",\"connection\":null") + "," +
        file(6, "net:[4026531840]", "other",
             "\"path\":null,\"inode\":4026531840,\"anon_kind\":null,\"position\":null,"
             "\"flags\":null,\"mode\":null,\"connection\":null") + "," +
        file(9, "socket:[901]", "socket",
             "\"path\":null,\"inode\":901,\"anon_kind\":null,\"position\":null,\"flags\":null,"
             "\"mode\":null,\"connection\":null") +
        "],\"denied\":[]}";
    EXPECT_EQ(string(telvar_open_files(7)), expected);
}

// Zero, a negative pid and one without a directory are treated alike: an empty object, and a
// message that names the pid.
TEST_F(FakeMachine, OpenFilesOfNoProcess) {
    for (int32_t pid : {0, -3, 99}) {
        SCOPED_TRACE(pid);
        EXPECT_STREQ(telvar_open_files(pid), "{}");
        EXPECT_EQ(string(telvar_last_error()), "No such process: " + std::to_string(pid));
    }
}

TEST(Fdinfo, PositionAndOctalFlags) {
    // The two lines may come in either order and each is found on its own. The largest 64-bit
    // position is accepted, while flags that need more than 64 bits are dropped, not cut short. An
    // empty value or a digit 8 in the flags also counts as absent.
    const struct {
        const char* text;
        bool has_pos, has_flags;
        uint64_t pos, flags;
    } cases[] = {
        {"pos:\t4096\nflags:\t0100002\nmnt_id:\t3\n", true, true, 4096, 0100002},
        {"flags:\t02\npos:\t7\n", true, true, 7, 2},
        {"pos:\t18446744073709551615\nflags:\t0777777777777777777777\n", true, true,
         UINT64_MAX, 0777777777777777777777ull},
        {"flags:\t02000000000000000000000\n", false, false, 0, 0},
        {"pos:\t\nflags:\t8\n", false, false, 0, 0},
        {"mnt_id:\t3\n", false, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        tv::fdinfo_fields f = tv::parse_fdinfo(c.text, std::strlen(c.text));
        EXPECT_EQ(f.has_pos, c.has_pos);
        EXPECT_EQ(f.has_flags, c.has_flags);
        // An absent field must be left at 0, so these two checks hold for the rejected texts as
        // well.
        EXPECT_EQ(f.pos, c.pos);
        EXPECT_EQ(f.flags, c.flags);
    }
}

// ---- threads -----------------------------------------------------------------------------

string task_stat(int tid, const char* name, char state, int utime, int stime, int start,
                 int cpu) {
    // A complete stat line, with user and system ticks as fields 14 and 15, the start time as 22
    // and the CPU as 39. The name may contain a space, as in worker one, so the reader cannot find
    // fields by counting blanks from the start of the line.
    string s = std::to_string(tid) + " (" + name + ") " + state +
               " 1 7 7 0 -1 4194560 0 0 0 0 " + std::to_string(utime) + " " +
               std::to_string(stime) + " 0 0 20 0 3 0 " + std::to_string(start) +
               " 1000 10 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 " + std::to_string(cpu) +
               " 0 0 0 0 0\n";
    return s;
}

TEST_F(FakeMachine, ThreadSharesAreTheirTicksOverTheMachinesSinceTheLastCall) {
    tvtest::FakeClock clock;
    // The machine's total is the sum of the columns, here 4000 ticks.
    tree.write("/proc/stat", "cpu  1000 0 1000 2000 0 0 0 0 0 0\n");
    // The start time, 100, tells this process from a later one with the same pid.
    tree.write("/proc/7/stat", task_stat(7, "app", 'S', 10, 5, 100, 0));
    tree.write("/proc/7/task/7/stat", task_stat(7, "app", 'S', 10, 5, 100, 2));
    tree.write("/proc/7/task/8/stat", task_stat(8, "worker one", 'R', 300, 50, 120, 3));
    tree.write("/proc/7/task/9/stat", task_stat(9, "io", 'D', 1, 1, 130, 1));
    auto thread = [](int tid, const char* name, const char* state, const char* status,
                     const char* pct, const char* user, const char* system, int cpu) {
        // Nice 0 and priority 20 are fixed because task_stat writes the same two values. The share
        // is passed as text so that it can be null.
        return "{\"tid\":" + std::to_string(tid) + ",\"name\":\"" + name + "\",\"state\":\"" +
               state + "\",\"status\":\"" + status + "\",\"cpu_percent\":" + pct +
               ",\"cpu_times\":{\"user\":" + user + ",\"system\":" + system +
               "},\"last_cpu\":" + std::to_string(cpu) + ",\"nice\":0,\"priority\":20}";
    };
    // No thread has an earlier reading yet, so every share is null, while the times are already
    // known: 300 ticks are 3.00 seconds.
    EXPECT_EQ(string(telvar_threads(7)),
              "{\"pid\":7,\"threads\":[" +
                  thread(7, "app", "S", "sleeping", "null", "0.10", "0.05", 2) + "," +
                  thread(8, "worker one", "R", "running", "null", "3.00", "0.50", 3) + "," +
                  thread(9, "io", "D", "disk sleep", "null", "0.01", "0.01", 1) + "]}");
    // A second and 400 machine ticks later (four CPUs, so 100 ticks = one
    // CPU): thread 8 used 50 ticks, 50 %; thread 9 is a new thread under a
    // reused tid.
    clock.advance_ms(1000);
    tree.write("/proc/stat", "cpu  1100 0 1100 2200 0 0 0 0 0 0\n");
    // From 350 to 400 ticks in all. Of the machine's 400 ticks that is an eighth, and times four
    // CPUs it gives 50 %. Thread 7 is not rewritten, so its share is 0.00 and not null.
    tree.write("/proc/7/task/8/stat", task_stat(8, "worker one", 'R', 340, 60, 120, 0));
    // The start time moves from 130 to 190. The tick sum stays at 2, so without comparing start
    // times the new thread would wrongly show 0.00.
    tree.write("/proc/7/task/9/stat", task_stat(9, "io", 'S', 2, 0, 190, 1));
    EXPECT_EQ(string(telvar_threads(7)),
              "{\"pid\":7,\"threads\":[" +
                  thread(7, "app", "S", "sleeping", "0.00", "0.10", "0.05", 2) + "," +
                  thread(8, "worker one", "R", "running", "50.00", "3.40", "0.60", 0) + "," +
                  thread(9, "io", "S", "sleeping", "null", "0.02", "0.00", 1) + "]}");
    // Another process under pid 7 starts afresh.
    clock.advance_ms(1000);
    // The start time changes from 100 to 500, which marks a different process. Its thread 7 must
    // not be measured against the old thread 7, whose 15 ticks are more than the new one has.
    tree.write("/proc/7/stat", task_stat(7, "new", 'S', 0, 0, 500, 0));
    tree.write("/proc/stat", "cpu  1200 0 1200 2400 0 0 0 0 0 0\n");
    tree.remove("/proc/7/task/8/stat");
    tree.remove("/proc/7/task/9/stat");
    tree.write("/proc/7/task/7/stat", task_stat(7, "new", 'S', 0, 0, 500, 0));
    EXPECT_EQ(string(telvar_threads(7)),
              "{\"pid\":7,\"threads\":[" +
                  thread(7, "new", "S", "sleeping", "null", "0.00", "0.00", 0) + "]}");
}

// Two readers close together (a page and a sampler): a thread's share spans
// at least the quarter second of the rate window, measured from its base
// reading while the latest is younger, never over the milliseconds between
// the two calls. One thread burning one of four CPUs (100 of 400 ticks a
// second).
TEST_F(FakeMachine, ThreadSharesReadInQuickSuccessionKeepASoundWindow) {
    tvtest::FakeClock clock;
    // Written once, with the same start time throughout, so every call below concerns the same
    // process and its readings carry over.
    tree.write("/proc/7/stat", task_stat(7, "app", 'R', 0, 0, 100, 0));
    // A share is thread ticks over machine ticks times 400. The fourth call gives 40 / 161, or
    // 99.38. The seventh shows that calls inside the window do not replace the latest reading:
    // measured from the sixth call it would be 30 / 120, exactly 100, but from the fourth it is 40
    // / 161 again.
    const struct {
        int64_t after_ms;  // since the call before
        // Both are running totals, not steps. The machine's total goes into the first column of
        // /proc/stat and the others stay zero.
        uint64_t machine, ticks;
        const char* share;
    } calls[] = {
        {0, 1000, 0, "null"},       // the first call for the process
        {1, 1001, 1, "null"},       // no base yet, and 1 ms is no window (400 %)
        {100, 1041, 10, "null"},    // still within the window of the first reading
        {300, 1161, 40, "99.38"},   // 0.401 s after the first: from it, which becomes the base
        {1, 1162, 41, "101.23"},    // the latest is 1 ms old: from the base (400 % over 1 ms)
        {100, 1202, 50, "99.01"},   // from the base, not from 0.1 s ago
        {300, 1322, 80, "99.38"},   // the latest is 0.4 s old: from it
        {1, 1322, 80, "99.38"},     // no machine tick in 1 ms: still from the base
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.ticks);
        // The clock and both files move on before the call, so that each reading pairs its ticks
        // with the right moment.
        clock.advance_ms(c.after_ms);
        tree.write("/proc/stat", "cpu  " + std::to_string(c.machine) + " 0 0 0 0 0 0 0\n");
        tree.write("/proc/7/task/7/stat",
                   task_stat(7, "app", 'R', static_cast<int>(c.ticks), 0, 100, 0));
        // The value is compared as JSON text, which lets null and numbers share one column of the
        // table.
        EXPECT_EQ(tvtest::parse_json(telvar_threads(7))["threads"][0]["cpu_percent"].dump(),
                  c.share);
    }
}

// The same contract as for open files: an empty object for a pid that is not positive or does not
// exist, with the reason in the last error.
TEST_F(FakeMachine, ThreadsOfNoProcess) {
    for (int32_t pid : {0, -1, 12}) {
        SCOPED_TRACE(pid);
        EXPECT_STREQ(telvar_threads(pid), "{}");
        EXPECT_EQ(string(telvar_last_error()), "No such process: " + std::to_string(pid));
    }
}

}  // namespace

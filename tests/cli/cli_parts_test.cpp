// The command's pure parts on literal input: human units, tables, leaving a
// process out of a document, signal names.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "args.h"
#include "own_process.h"
#include "signals.h"
#include "sockets.h"
#include "table.h"
#include "output.h"

using namespace telvar_cli;
using json = nlohmann::ordered_json;

// Checks the command's helpers on literal input, so nothing here needs a running server or a real
// process list. Expected output is written out in full, down to the padding, because the exact
// text is what each formatter promises. Sockets and processes come in as JSON text; where a filter
// has nothing to remove, that text must come back unchanged. Refusals are part of the contract
// too: a bad signal name yields no value, and misplaced options or cut-off socket JSON throw.
TEST(HumanUnits, AsDfWritesThem) {
    // The rows sit on the rounding borders. One decimal is kept below 100, so 99.94K prints 99.9K,
    // but 99.96K would round to 100.0 and so drops the decimal. Likewise 1023.6K would round to
    // 1024K and so moves up to 1.0M. The last value, as a double, is 2^64, which is 16 times 2^60.
    const struct {
        double bytes;
        const char* text;
    } cases[] = {
        {0, "0B"},
        {-5, "0B"},
        {512, "512B"},
        {1023, "1023B"},
        {1024, "1.0K"},
        {1536, "1.5K"},
        {12.3 * 1024 * 1024, "12.3M"},
        {99.94 * 1024, "99.9K"},
        {99.96 * 1024, "100K"},
        {512.0 * 1024 * 1024, "512M"},
        {1023.4 * 1024, "1023K"},
        {1023.6 * 1024, "1.0M"},
        {1.5 * 1024 * 1024 * 1024, "1.5G"},
        {3.0 * 1024 * 1024 * 1024 * 1024, "3.0T"},
        {18446744073709551615.0, "16.0E"},
    };
    for (const auto& c : cases) EXPECT_EQ(human_bytes(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(human_rate(12.3 * 1024 * 1024), "12.3M/s");
    EXPECT_EQ(human_rate(0), "0B/s");
}

// An absent key and a null value both print as a dash, aligned as their column's unit asks. The
// device column is 10 wide because of nvme0n1p12, and two spaces part the columns. 45121 bytes a
// second divided by 1024 is 44.06, shown as 44.1K/s.
TEST(Table, ListColumnsAlignTextLeftAndNumbersRight) {
    auto rows = json::parse(
        R"([{"name":"vda","total":270553174016,"read_bytes_sec":45121,"busy":12.345},)"
        R"({"name":"nvme0n1p12","total":1024,"read_bytes_sec":0,"busy":null}])");
    const std::vector<column> columns = {{"DEVICE", "name", unit::text},
                                         {"SIZE", "total", unit::bytes},
                                         {"READ", "read_bytes_sec", unit::rate},
                                         {"BUSY%", "busy", unit::percent},
                                         {"GONE", "missing", unit::text}};
    EXPECT_EQ(render_table(rows, columns, false),
              "DEVICE      SIZE     READ  BUSY%  GONE\n"
              "vda         252G  44.1K/s   12.3  -\n"
              "nvme0n1p12  1.0K     0B/s      -  -\n");
    // With no rows the header still prints, and the widths come from the titles alone.
    EXPECT_EQ(render_table(json::array(), columns, false), "DEVICE  SIZE  READ  BUSY%  GONE\n");
}

// Rows come out depth first, each parent before its children and siblings in input order, so 20
// stays ahead of 4. Each level adds two spaces inside the last column only, which leaves the PID
// column aligned.
TEST(Table, TreeIndentsTheLastColumnPerLevel) {
    auto rows = json::parse(R"([{"pid":1,"name":"init","children":[)"
                            R"({"pid":20,"name":"sshd","children":[{"pid":300,"name":"bash","children":[]}]},)"
                            R"({"pid":4,"name":"cron","children":[]}]},{"pid":2,"name":"kthreadd","children":[]}])");
    const std::vector<column> columns = {{"PID", "pid", unit::number}, {"NAME", "name", unit::text}};
    EXPECT_EQ(render_table(rows, columns, true),
              "PID  NAME\n"
              "  1  init\n"
              " 20    sshd\n"
              "300      bash\n"
              "  4    cron\n"
              "  2  kthreadd\n");
}

// The first name has three characters but five bytes in UTF-8. Counted in bytes it would widen the
// four-wide NAME column to five and shift the numbers of every other line.
TEST(Table, WidthCountsCharactersNotBytes) {
    auto rows = json::parse(R"([{"name":"\u00e9t\u00e9","n":1},{"name":"ab","n":22}])");
    const std::vector<column> columns = {{"NAME", "name", unit::text}, {"N", "n", unit::number}};
    EXPECT_EQ(render_table(rows, columns, false),
              "NAME   N\n"
              "\xc3\xa9t\xc3\xa9    1\n"
              "ab    22\n");
}

// Only the keys named in the second argument are turned into human units: 25272979456 becomes
// 23.5G while percent keeps its 4.93. Values start two spaces after the longest key.
TEST(Fields, KeysAlignedAndBytesHuman) {
    auto doc = json::parse(R"({"total":25272979456,"used":1246306304,"percent":4.93,"name":"x"})");
    EXPECT_EQ(render_fields(doc, {"total", "used"}),
              "total    23.5G\n"
              "used     1.2G\n"
              "percent  4.93\n"
              "name     x\n");
}

// The answer must be cut from the text rather than parsed and written again, since that would turn
// 0.00 into 0.0. The first command holds an escaped "pid":9 and closing brackets inside a string,
// so a search that ignores quoting would cut in the wrong place.
TEST(OwnProcess, LeftOutOfAListByteForByte) {
    const std::string list =
        R"([{"pid":7,"name":"a","cpu_percent":0.00,"command":"x \"pid\":9 ]}"},)"
        R"({"pid":9,"name":"telvar","cpu_percent":1.50},{"pid":11,"name":"c","cpu_percent":2.25}])";
    // The third argument is the largest number of entries to keep, and 0 sets no limit. Removing
    // the middle entry must take exactly one comma with it.
    EXPECT_EQ(without_process(list, 9, 0),
              R"([{"pid":7,"name":"a","cpu_percent":0.00,"command":"x \"pid\":9 ]}"},)"
              R"({"pid":11,"name":"c","cpu_percent":2.25}])");
    // Asked for one more than wanted: cut back to the limit.
    EXPECT_EQ(without_process(list, 9, 1),
              R"([{"pid":7,"name":"a","cpu_percent":0.00,"command":"x \"pid\":9 ]}"}])");
    // Removing the last entry must also take the comma before it, and two remaining entries
    // already meet the limit of 2.
    EXPECT_EQ(without_process(list, 11, 2),
              R"([{"pid":7,"name":"a","cpu_percent":0.00,"command":"x \"pid\":9 ]}"},)"
              R"({"pid":9,"name":"telvar","cpu_percent":1.50}])");
    EXPECT_EQ(without_process(list, 90, 0), list);
    EXPECT_EQ(without_process("[]", 9, 0), "[]");
}

// Children of the removed process move up into its position, before its later siblings: gpu lands
// ahead of b. Process 5000 must stay when 5 is removed, so the whole number has to match, not its
// first digits.
TEST(OwnProcess, InATreeItsChildrenTakeItsPlace) {
    const std::string tree =
        R"([{"pid":1,"name":"sh","children":[{"pid":5,"name":"telvar","children":)"
        R"([{"pid":6,"name":"gpu","children":[]}]},{"pid":8,"name":"b","children":[]}]},)"
        R"({"pid":5000,"name":"r","children":[]}])";
    EXPECT_EQ(without_process(tree, 5, 0),
              R"([{"pid":1,"name":"sh","children":[{"pid":6,"name":"gpu","children":[]},)"
              R"({"pid":8,"name":"b","children":[]}]},{"pid":5000,"name":"r","children":[]}])");
    // A removed root passes its children to the top-level array, and deeper levels keep their
    // nesting.
    EXPECT_EQ(without_process(tree, 1, 0),
              R"([{"pid":5,"name":"telvar","children":[{"pid":6,"name":"gpu","children":[]}]},)"
              R"({"pid":8,"name":"b","children":[]},{"pid":5000,"name":"r","children":[]}])");
}

TEST(OwnProcess, TextThatIsNotAnArrayIsLeftAlone) {
    // Two of the texts break off inside an entry whose pid is the one asked for. They must still
    // come back whole, with no partial cut.
    for (const char* text : {"{}", "", R"([{"pid":1,"name":"cut)", "[{\"pid\":1"})
        EXPECT_EQ(without_process(text, 1, 0), text) << text;
}

// Names are taken in either case, with or without SIG. Offsets must stay within the real-time
// range: where SIGRTMIN is 34 and SIGRTMAX 64, RTMIN+30 is 64 and accepted, while RTMIN+31 would
// be 65 and is refused.
TEST(Signals, NamesNumbersAndRealTime) {
    const struct {
        const char* text;
        int number;  // 0: refused
    } cases[] = {
        {"TERM", SIGTERM},      {"sigkill", SIGKILL},       {"SIGHUP", SIGHUP},
        {"iot", SIGABRT},       {"1", 1},                   {"64", SIGRTMAX},
        {"RTMIN", SIGRTMIN},    {"sigrtmin+2", SIGRTMIN + 2}, {"RTMAX-1", SIGRTMAX - 1},
        {"RTMAX", SIGRTMAX},    {"RTMIN+30", SIGRTMAX},     {"RTMAX-30", SIGRTMIN},
        {"RTMIN+31", 0},        {"RTMAX-31", 0},            {"RTMIN+", 0},
        {"RTMIN-1", 0},         {"RTMIN+x", 0},             {"RTMIN+-1", 0},
        {"0", 0},               {"65", 0},                  {"-9", 0},
        {"", 0},                {"TERMINATE", 0},           {"15x", 0},
    };
    for (const auto& c : cases) {
        // A refused text gives an empty optional, which value_or turns into the table's 0.
        auto sig = parse_signal(c.text);
        EXPECT_EQ(sig.value_or(0), c.number) << c.text;
    }
}

// Strictly rising numbers rule out duplicates, and parsing each name back ties the list to
// parse_signal, so a change to either must keep both in step.
TEST(Signals, ListNamesEveryNumberOnceAndParsesBack) {
    const auto& list = signal_list();
    // An assertion that ends the test, because front() and back() are undefined on an empty list.
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front().number, SIGHUP);
    EXPECT_EQ(list.front().name, "HUP");
    EXPECT_EQ(list.back().number, SIGRTMAX);
    EXPECT_EQ(list.back().name, "RTMAX");
    int previous = 0;
    for (const named_signal& s : list) {
        EXPECT_GT(s.number, previous) << s.name;
        previous = s.number;
        EXPECT_EQ(parse_signal(s.name).value_or(0), s.number) << s.name;
    }
    // The middle of the real-time range, named as kill -l names it.
    const int middle = SIGRTMIN + (SIGRTMAX - SIGRTMIN) / 2;
    // With 34 and 64 as the ends, the middle is 49 and is named RTMIN+15. From 50 on, names count
    // back from the top, so 50 is RTMAX-14.
    for (const named_signal& s : list) {
        if (s.number == middle) EXPECT_EQ(s.name, "RTMIN+" + std::to_string(middle - SIGRTMIN));
        if (s.number == middle + 1) {
            EXPECT_EQ(s.name, "RTMAX-" + std::to_string(SIGRTMAX - middle - 1));
        }
    }
}

TEST(CommandLine, ASubcommandWithItsOwnParserGetsItsWordsAsTheyStand) {
    // The third member marks a subcommand that parses its own words. Everything after serve, even
    // --help, must land in rest() with the action still run.
    command_line line({{"cpu", {flag("--pretty", "")}, false}, {"serve", {}, true}});
    request req = line.parse({"serve", "--listen", "1.2.3.4:80", "--help"});
    EXPECT_EQ(req.action, request::what::run);
    EXPECT_EQ(req.subcommand, "serve");
    EXPECT_EQ(req.args.rest(), (std::vector<std::string>{"--listen", "1.2.3.4:80", "--help"}));
    // Caught by hand because the message is compared as well as the type.
    try {
        line.parse({"--pretty", "serve"});
        FAIL() << "an option before serve was taken";
    } catch (const usage_error& e) {
        EXPECT_STREQ(e.what(), "the options of serve stand after its name");
    }
    // For an ordinary subcommand the same option may stand before the name.
    req = line.parse({"--pretty", "cpu"});
    EXPECT_TRUE(req.args.flag("--pretty"));
    EXPECT_TRUE(req.args.rest().empty());
}

namespace {

// Four sockets with inodes 11 to 14, deliberately not in the order the table prints. Between them
// they cover a null process name, a link-local address with an interface, a zero port and a UNIX
// pair; pid 41 holds two of them.
const char* const kSockets =
    "[{\"family\":\"inet\",\"type\":\"stream\",\"protocol\":\"tcp\",\"state\":\"LISTEN\","
    "\"local_address\":\"127.0.0.1\",\"local_port\":8080,\"remote_address\":null,"
    "\"remote_port\":null,\"interface\":null,\"recv_queue\":0,\"send_queue\":128,\"uid\":0,"
    "\"inode\":11,\"peer_inode\":null,\"processes\":[{\"pid\":40,\"name\":\"web\",\"fd\":3},"
    "{\"pid\":41,\"name\":null,\"fd\":0}]},"
    "{\"family\":\"inet6\",\"type\":\"stream\",\"protocol\":\"tcp\",\"state\":\"ESTAB\","
    "\"local_address\":\"fe80::1\",\"local_port\":22,\"remote_address\":\"fe80::2\","
    "\"remote_port\":50000,\"interface\":\"eth0\",\"recv_queue\":0,\"send_queue\":36,\"uid\":0,"
    "\"inode\":12,\"peer_inode\":null,\"processes\":[]},"
    "{\"family\":\"inet\",\"type\":\"dgram\",\"protocol\":\"udp\",\"state\":\"UNCONN\","
    "\"local_address\":\"0.0.0.0\",\"local_port\":0,\"remote_address\":null,\"remote_port\":null,"
    "\"interface\":null,\"recv_queue\":0,\"send_queue\":0,\"uid\":0,\"inode\":13,"
    "\"peer_inode\":null,\"processes\":[{\"pid\":41,\"name\":\"dns\",\"fd\":5}]},"
    "{\"family\":\"unix\",\"type\":\"stream\",\"protocol\":null,\"state\":\"ESTAB\","
    "\"local_address\":null,\"local_port\":null,\"remote_address\":null,\"remote_port\":null,"
    "\"interface\":null,\"recv_queue\":0,\"send_queue\":0,\"uid\":1000,\"inode\":14,"
    "\"peer_inode\":15,\"processes\":[]}]";

}  // namespace

TEST(Sockets, TableLaidOutAsSsLaysItOut) {
    // In ss's order: UNIX sockets, UDP, TCP; colons in one column.
    EXPECT_EQ(render_connections(kSockets),
              "Netid State  Recv-Q Send-Q  Local Address:Port   Peer Address:Port Process\n"
              "u_str ESTAB  0      0                   * 14                * 15\n"
              "udp   UNCONN 0      0             0.0.0.0:*           0.0.0.0:*     "
              "users:((\"dns\",pid=41,fd=5))\n"
              "tcp   LISTEN 0      128         127.0.0.1:8080        0.0.0.0:*     "
              "users:((\"web\",pid=40,fd=3),(\"?\",pid=41,fd=0))\n"
              "tcp   ESTAB  0      36     [fe80::1%eth0]:22   [fe80::2%eth0]:50000\n");
    // Cut-off JSON must throw failure rather than print a partial table.
    EXPECT_THROW(render_connections("[{\"family\":"), failure);
}

TEST(Sockets, FiltersKeepListeningSocketsAndThoseOfOneProcess) {
    // Reduces an answer to its inodes, which are unique in the sample and so identify the rows and
    // their order.
    auto inodes = [](const std::string& text) {
        std::vector<int> out;
        for (const json& r : json::parse(text)) out.push_back(r["inode"]);
        return out;
    };
    EXPECT_EQ(filter_connections(kSockets, false, 0), kSockets);
    // An unconnected UDP socket counts as listening, so 13 stays beside 11.
    EXPECT_EQ(inodes(filter_connections(kSockets, true, 0)), (std::vector<int>{11, 13}));
    EXPECT_EQ(inodes(filter_connections(kSockets, false, 41)), (std::vector<int>{11, 13}));
    // Both filters apply together: 13 listens too, but pid 40 does not hold it.
    EXPECT_EQ(inodes(filter_connections(kSockets, true, 40)), (std::vector<int>{11}));
    EXPECT_EQ(inodes(filter_connections(kSockets, false, 7)), (std::vector<int>{}));
}

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "collectors/block_devices.h"
#include "telvar.h"
#include "test_support.h"

namespace {

// The tables of earlier readings dropped for one scope.
struct FreshTables {
    FreshTables() { tv::block_devices_release(); }
    ~FreshTables() { tv::block_devices_release(); }
};

std::string document(double elapsed) {
    tvtest::OwnedBuf b;
    tv::write_block_devices(&b, tv::caller_clock(elapsed));
    return b.str();
}

const char kNoRates[] =
    R"("reads_sec":null,"writes_sec":null,"read_bytes_sec":null,"write_bytes_sec":null,)"
    R"("busy_percent":null,"read_latency_ms":null,"write_latency_ms":null})";

// Disks with their partitions (the disk's queue and removable flag seen
// through the partition), a used loop device; idle loop and ram devices, a
// name sysfs does not know (sdz) and a short line (dm-0) are left out.
TEST(BlockDevices, EveryDeviceOnAFixtureMachine) {
    tvtest::FixtureRoot root("block_disks");
    FreshTables fresh;
    std::string nr = kNoRates;
    EXPECT_EQ(
        document(1.0),
        R"([{"name":"loop1","parent":null,"model":null,"size_bytes":209715200,)"
        R"("rotational":false,"removable":false,"read_only":false,"reads_total":52,)"
        R"("writes_total":0,"read_bytes_total":1077248,"write_bytes_total":0,)"
        R"("read_time_ms_total":11,"write_time_ms_total":0,"io_time_ms_total":20,"in_flight":0,)" +
            nr +
            R"(,{"name":"sda","parent":null,"model":"ST1000DM010-2EP102","size_bytes":1000204886016,)"
            R"("rotational":true,"removable":false,"read_only":false,"reads_total":120034,)"
            R"("writes_total":80021,"read_bytes_total":5056790528,"write_bytes_total":2838697984,)"
            R"("read_time_ms_total":56000,"write_time_ms_total":99000,"io_time_ms_total":130000,)"
            R"("in_flight":2,)" + nr +
            R"(,{"name":"sda1","parent":"sda","model":null,"size_bytes":536870912,)"
            R"("rotational":true,"removable":false,"read_only":false,"reads_total":310,)"
            R"("writes_total":2,"read_bytes_total":6144000,"write_bytes_total":8192,)"
            R"("read_time_ms_total":120,"write_time_ms_total":3,"io_time_ms_total":140,)"
            R"("in_flight":0,)" + nr +
            R"(,{"name":"sda2","parent":"sda","model":null,"size_bytes":999666745344,)"
            R"("rotational":true,"removable":false,"read_only":true,"reads_total":119500,)"
            R"("writes_total":80019,"read_bytes_total":5048320000,"write_bytes_total":2838689792,)"
            R"("read_time_ms_total":55800,"write_time_ms_total":98990,"io_time_ms_total":129800,)"
            R"("in_flight":2,)" + nr +
            R"(,{"name":"nvme0n1","parent":null,"model":"Samsung SSD 980 PRO 1TB",)"
            R"("size_bytes":512110190592,"rotational":false,"removable":false,"read_only":false,)"
            R"("reads_total":500000,"writes_total":300000,"read_bytes_total":20480000000,)"
            R"("write_bytes_total":30720000000,"read_time_ms_total":90000,)"
            R"("write_time_ms_total":150000,"io_time_ms_total":210000,"in_flight":0,)" + nr +
            R"(,{"name":"nvme0n1p1","parent":"nvme0n1","model":null,"size_bytes":512108789760,)"
            R"("rotational":false,"removable":false,"read_only":false,"reads_total":499900,)"
            R"("writes_total":299990,"read_bytes_total":20474880000,)"
            R"("write_bytes_total":30714880000,"read_time_ms_total":89990,)"
            R"("write_time_ms_total":149990,"io_time_ms_total":209990,"in_flight":0,)" + nr +
            R"(,{"name":"sdb","parent":null,"model":null,"size_bytes":32010928128,)"
            R"("rotational":null,"removable":true,"read_only":false,"reads_total":10,)"
            R"("writes_total":1,"read_bytes_total":40960,"write_bytes_total":4096,)"
            R"("read_time_ms_total":4,"write_time_ms_total":2,"io_time_ms_total":5,"in_flight":0,)" +
            nr + "]");
}

// One disk whose counters change between readings.
struct DiskTree {
    tvtest::TempTree tree;
    FreshTables fresh;
    DiskTree() { tree.write("/sys/class/block/vda/size", "2048\n"); }
    // reads, sectors read, ms reading, writes, sectors written, ms writing, io ms.
    void stats(uint64_t r, uint64_t rs, uint64_t rms, uint64_t w, uint64_t ws, uint64_t wms,
               uint64_t io) const {
        auto s = [](uint64_t v) { return std::to_string(v); };
        tree.write("/proc/diskstats", " 254 0 vda " + s(r) + " 0 " + s(rs) + " " + s(rms) + " " +
                                          s(w) + " 0 " + s(ws) + " " + s(wms) + " 1 " + s(io) +
                                          " 0 0 0 0 0 0 0\n");
    }
};

std::string rates(const std::string& doc) {
    nlohmann::ordered_json j = tvtest::parse_json(doc);
    if (j.size() != 1) return doc;
    std::string out;
    for (const char* k : {"reads_sec", "writes_sec", "read_bytes_sec", "write_bytes_sec",
                          "busy_percent", "read_latency_ms", "write_latency_ms"}) {
        auto pos = doc.find(std::string("\"") + k + "\":");
        out += (out.empty() ? "" : " ") + doc.substr(pos + std::strlen(k) + 3,
                                                     doc.find_first_of(",}", pos) - pos -
                                                         std::strlen(k) - 3);
    }
    return out;
}

TEST(BlockDevices, RatesBusyTimeAndLatency) {
    DiskTree disk;
    disk.stats(100, 800, 50, 10, 80, 40, 300);
    EXPECT_EQ(rates(document(1.0)), "null null null null null null null");
    // In two seconds: 30 reads of 12 KiB in 45 ms, 5 writes in 100 ms, 500 ms busy.
    disk.stats(130, 1520, 95, 15, 120, 140, 800);
    EXPECT_EQ(rates(document(2.0)), "15.00 2.50 184320 10240 25.00 1.50 20.00");
    // Nothing done: no latency, rather than 0 ms.
    EXPECT_EQ(rates(document(1.0)), "0.00 0.00 0 0 0.00 null null");
    // Busy time a hair above the interval is the whole interval.
    disk.stats(131, 1528, 96, 15, 120, 140, 1810);
    EXPECT_EQ(rates(document(1.0)), "1.00 0.00 4096 0 100.00 1.00 null");
    // A counter that went back (the device was replaced): no rates this time,
    // the next reading measures from the new counters.
    disk.stats(3, 24, 2, 1, 8, 1, 10);
    EXPECT_EQ(rates(document(1.0)), "null null null null null null null");
    disk.stats(4, 32, 5, 1, 8, 1, 13);
    EXPECT_EQ(rates(document(0.5)), "2.00 0.00 8192 0 0.60 3.00 null");
}

// No cap: more devices than the disk table of the original queries holds.
TEST(BlockDevices, EveryOneOfManyDevices) {
    tvtest::TempTree tree;
    FreshTables fresh;
    auto write = [&](int scale) {
        std::string stats;
        for (int i = 0; i < 150; ++i)
            stats += " 8 " + std::to_string(i) + " sd" + std::to_string(i) + " " +
                     std::to_string(i * scale) + " 0 0 0 0 0 0 0 0 0 0\n";
        tree.write("/proc/diskstats", stats);
    };
    for (int i = 0; i < 150; ++i)
        tree.write("/sys/class/block/sd" + std::to_string(i) + "/size", "8\n");
    write(1);
    document(1.0);
    write(3);
    nlohmann::ordered_json j = tvtest::parse_json(document(1.0));
    ASSERT_EQ(j.size(), 150u);
    EXPECT_EQ(j[149]["name"], "sd149");
    EXPECT_EQ(j[149]["reads_sec"], 298.0);
}

// Tables that cannot grow: no list with devices missing, the fallback instead.
TEST(BlockDevices, TablesThatCannotGrow) {
    tvtest::FixtureRoot root("block_disks");
    FreshTables fresh;
    tvtest::OwnedBuf b(1 << 16);
    std::string none;
    {
        tvtest::GrowthLimit limit(0);
        tv::write_block_devices(&b, tv::caller_clock(1.0));
        none = strbuf_text_or(&b, "[]");
        EXPECT_TRUE(b.b.cut);
    }
    EXPECT_EQ(none, "[]");
}

TEST(BlockDevices, MissingDiskStats) {
    tvtest::TempTree tree;
    FreshTables fresh;
    telvar_set_error("before");
    EXPECT_EQ(document(1.0), "[]");
    EXPECT_STREQ(telvar_last_error(), "Failed to open /proc/diskstats");
}

// Through the library: initialisation takes the first reading, so the first
// query already has rates.
TEST(BlockDevices, FirstQueryAfterInitHasRates) {
    tvtest::FixtureRoot root("block_disks");
    FreshTables fresh;
    telvar_cleanup();
    ASSERT_EQ(telvar_init(), 0);
    nlohmann::ordered_json j = tvtest::parse_json(telvar_block_devices());
    ASSERT_EQ(j.size(), 7u);
    EXPECT_EQ(j[1]["name"], "sda");
    EXPECT_EQ(j[1]["reads_sec"], 0.0);
    EXPECT_TRUE(j[1]["read_latency_ms"].is_null());
    telvar_cleanup();
}

}  // namespace

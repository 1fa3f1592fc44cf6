// The system query on the real machine agrees with the C library.
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "telvar.h"

// Parses the library's system document once and compares its names with gethostname and uname; the
// remaining values are only checked for being non-empty, positive or well formed.
TEST(SystemLive, MatchesTheCLibrary) {
    nlohmann::json sys = nlohmann::json::parse(telvar_system());
    char host[256] = {};
    // The last byte is withheld from the zeroed array, so a cut name still ends in NUL.
    gethostname(host, sizeof host - 1);
    struct utsname uts;
    ASSERT_EQ(uname(&uts), 0);
    EXPECT_EQ(sys["hostname"].get<std::string>(), host);
    EXPECT_EQ(sys["kernel"].get<std::string>(), uts.release);
    EXPECT_EQ(sys["cpu_arch"].get<std::string>(), uts.machine);
    EXPECT_FALSE(sys["os"].get<std::string>().empty());
    EXPECT_GT(sys["uptime_seconds"].get<unsigned long long>(), 0u);
    EXPECT_TRUE(std::regex_match(sys["boot_time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    telvar_cleanup();
}

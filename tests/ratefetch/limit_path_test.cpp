// ctest label: root
// What ratefetch -v says limited a download over an emulated path: a receive buffer too small for
// the path is the receive window, 1% of random loss (nftables, on arrival at the client) is loss,
// a bottleneck with buffer to spare is the path. TCP's view
// follows each throughput line; without -v the output is the lines alone (path_test).

#include "support/bulk_server.hpp"
#include "support/emulated_path.hpp"
#include "support/process.hpp"
#include "support/rate_lines.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using vexa_test::emulated_path;

struct limit_case {
    const char* name;
    double delay_ms;        // one way, at 100 Mbit/s with a queue of one bandwidth-delay product
    const char* rmem;       // the client's tcp_rmem, empty for the default
    std::size_t body_bytes; // a few seconds at the rate the path allows
    int loss_per_million;   // of the server's packets, dropped as they reach the client
    const char* verdict;    // how the limit line begins
};

void PrintTo(const limit_case& c, std::ostream* os) {
    *os << c.name;
}

class limited_by : public testing::TestWithParam<limit_case> {};

TEST_P(limited_by, names_what_held_the_download) {
    const auto& c = GetParam();
    const std::string queue = std::to_string(static_cast<long>(100e6 / 8 * 2 * c.delay_ms / 1000));
    const emulated_path path({"100M", c.delay_ms, queue, c.rmem, ""});
    const vexa_test::bulk_server server(path, c.body_bytes);
    if (c.loss_per_million > 0) {
        // The table goes with the client's namespace.
        const std::string rule =
                "table ip loss { chain input { type filter hook input priority 0; ip saddr " +
                emulated_path::server_address() + " tcp sport 80 numgen random mod 1000000 < " +
                std::to_string(c.loss_per_million) + " drop; }; }";
        ASSERT_EQ(vexa_test::sh("ip netns exec " + path.client().name() + " nft '" + rule + "'"), 0);
    }
    const auto r = vexa_test::run(
            {VEXA_RATEFETCH, "http://" + emulated_path::server_address() + "/x", "-v", "-i", "0.5"}, 60,
            path.client().name());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = vexa_test::lines_of(r.out);
    ASSERT_GE(lines.size(), 6u) << r.out;
    // establish, (throughput, tcp)..., close, limited by.
    EXPECT_EQ(lines.front(), emulated_path::server_address() + ":80 establish");
    for (std::size_t i = 1; i + 2 < lines.size(); i += 2) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(vexa_test::parse_throughput(lines[i], emulated_path::server_address() + ":80").matched)
                << lines[i];
        EXPECT_EQ(lines[i + 1].rfind("tcp: round trip ", 0), 0u) << lines[i + 1];
        EXPECT_NE(lines[i + 1].find(" segments out of order, window "), std::string::npos) << lines[i + 1];
    }
    EXPECT_TRUE(
            vexa_test::parse_close(lines[lines.size() - 2], emulated_path::server_address() + ":80").matched)
            << r.out;
    EXPECT_EQ(lines.back().rfind(c.verdict, 0), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(ratefetch, limited_by,
                         testing::Values(limit_case{"small_buffer", 25, "4096 87380 262144", 5000000, 0,
                                                    "limited by: the receive window ("},
                                         limit_case{"random_loss", 25, "", 10000000, 10000,
                                                    "limited by: loss or reordering ("},
                                         limit_case{"bottleneck", 10, "", 40000000, 0,
                                                    "limited by: the path (steady at "}),
                         [](const testing::TestParamInfo<limit_case>& info) { return info.param.name; });

} // namespace

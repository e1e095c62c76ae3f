// ctest label: root
// ratefetch over a long emulated path (100 ms round trip) must not slow down the transfer it
// measures: its rate stays within 10% of a plain client's that blocks in recv on the same path,
// with the default and with a small tcp_rmem, without and with throughput lines.

#include "support/bulk_server.hpp"
#include "support/emulated_path.hpp"
#include "support/http_peer.hpp"
#include "support/inside_netns.hpp"
#include "support/process.hpp"
#include "support/rate_lines.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vexa_test::bulk_server;
using vexa_test::emulated_path;

const std::string& header = vexa_test::bulk_server::header;

// The plain client: connect, the request ratefetch sends, then recv into a buffer until the end.
// Mbps from the connection's establishment to the end, as ratefetch counts; -1 on failure.
double plain_client_mbps(const emulated_path& path, std::size_t body_bytes) {
    return vexa_test::in_netns(path.client().name(), [body_bytes] {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        vexa_test::bound_io(s, 30);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(80);
        inet_pton(AF_INET, emulated_path::server_address().c_str(), &to.sin_addr);
        double mbps = -1;
        if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            const auto start = std::chrono::steady_clock::now();
            const std::string request = "GET /x HTTP/1.0\r\n\r\n";
            send(s, request.data(), request.size(), MSG_NOSIGNAL);
            std::vector<char> buf(65536);
            std::size_t total = 0;
            for (int round = 0; round < 10000000; ++round) {
                const ssize_t n = recv(s, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                total += static_cast<std::size_t>(n);
            }
            if (total == header.size() + body_bytes)
                mbps = static_cast<double>(total) * 8 / 1e6 / vexa_test::seconds_since(start);
        }
        close(s);
        return mbps;
    });
}

struct path_case {
    const char* name;
    const char* rmem;       // the client's tcp_rmem, empty for the default
    bool lines;             // -i 0.5
    std::size_t body_bytes; // a few seconds at the rate the window allows, well past slow start
};

void PrintTo(const path_case& c, std::ostream* os) {
    *os << c.name;
}

class long_path : public testing::TestWithParam<path_case> {};

TEST_P(long_path, ratefetch_keeps_up_with_a_plain_client) {
    const auto& c = GetParam();
    // 100 Mbit/s, 50 ms each way, a queue of one bandwidth-delay product: a window of more than
    // 1,250,000 bytes is what the path needs.
    const emulated_path path({"100M", 50, "1250000", c.rmem, ""});
    const bulk_server server(path, c.body_bytes);

    const double plain = plain_client_mbps(path, c.body_bytes);
    ASSERT_GT(plain, 0) << "the plain client did not get the whole response";

    std::vector<std::string> argv = {VEXA_RATEFETCH, "http://" + emulated_path::server_address() + "/x"};
    if (c.lines) argv.insert(argv.end(), {"-i", "0.5"});
    const auto r = vexa_test::run(argv, 60, path.client().name());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = vexa_test::lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    const auto end = vexa_test::parse_close(lines.back(), emulated_path::server_address() + ":80");
    ASSERT_TRUE(end.matched) << lines.back();
    EXPECT_EQ(end.mbytes, vexa_test::mbytes_text(header.size() + c.body_bytes));
    if (c.lines) {
        EXPECT_GE(lines.size(), 4u) << r.out;
    }

    EXPECT_GE(std::stod(end.mbps), 0.9 * plain) << "plain client " << plain << " Mbps";
}

INSTANTIATE_TEST_SUITE_P(ratefetch, long_path,
                         testing::Values(path_case{"default_rmem", "", false, 20000000},
                                         path_case{"default_rmem_with_lines", "", true, 20000000},
                                         path_case{"small_rmem", "4096 87380 262144", false, 5000000},
                                         path_case{"small_rmem_with_lines", "4096 87380 262144", true,
                                                   5000000}),
                         [](const testing::TestParamInfo<path_case>& info) { return info.param.name; });

} // namespace

// ctest label: root
// pairgap against forgers in the echoing host's namespace: one that floods errors blind, quoting
// requests as a run that used its process id as identifier and counted sequence numbers from 0
// would send them, and one that sees every request and answers it with what is not its echo. The
// kernel's own replies are off where the forger answers in their place.

#include "pairgap/samples.hpp"
#include "support/case_name.hpp"
#include "support/forged_icmp.hpp"
#include "support/inside_netns.hpp"
#include "support/shaped_link.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vexa_test::forged;
using vexa_test::shaped_link;

// What the forger sends back for each request it sees, in order.
enum class answer {
    reply,               // the echo, as the kernel would send it
    cut_to_header,       // the echo's first 8 bytes, checksum fixed
    altered_data,        // a byte of the data changed, checksum fixed
    bad_checksum,        // the echo with its checksum off by one bit
    error_quoting,       // host unreachable quoting the request as it came
    error_from_elsewhere // host unreachable quoting it as if another host had sent it
};

// The ICMP message of request (an IPv4 datagram as a raw socket reads it) answered as a says.
forged answered(const forged& request, answer a) {
    const std::size_t ihl = std::size_t{4} * (request[0] & 0x0fu);
    forged m(request.begin() + static_cast<std::ptrdiff_t>(ihl), request.end());
    m[0] = 0;
    switch (a) {
    case answer::reply:
        vexa_test::sum_icmp(m);
        return m;
    case answer::cut_to_header:
        m.resize(8);
        vexa_test::sum_icmp(m);
        return m;
    case answer::altered_data:
        m.at(8 + 100) ^= 0x01;
        vexa_test::sum_icmp(m);
        return m;
    case answer::bad_checksum:
        vexa_test::sum_icmp(m);
        m[3] ^= 0x01;
        return m;
    case answer::error_quoting:
    case answer::error_from_elsewhere: {
        // RFC 792: the request's IP header and the first 8 bytes of its ICMP message.
        forged quote(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(ihl + 8));
        if (a == answer::error_from_elsewhere) {
            quote[15] ^= 0x08; // 10.201.0.1 becomes 10.201.0.9
            vexa_test::put16(quote, 10, 0);
            vexa_test::put16(quote, 10, vexa_test::checksum(quote.data(), ihl));
        }
        forged e{3, 1, 0, 0, 0, 0, 0, 0};
        e.insert(e.end(), quote.begin(), quote.end());
        vexa_test::sum_icmp(e);
        return e;
    }
    }
    return m;
}

// Runs in the echoer's namespace: answers every echo request from the sender, or, blind, floods
// errors quoting requests of identifier `blind_id` and sequence numbers 0 to 5, 2000 a second.
class forger {
public:
    forger(const shaped_link& link, std::vector<answer> answers, int blind_id)
            : answers_(std::move(answers)), blind_id_(blind_id) {
        const auto sockets = vexa_test::in_netns(link.echoer().name(), [] {
            return std::make_pair(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP),
                                  socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
        });
        sniff_ = sockets.first;
        send_ = sockets.second;
        if (sniff_ < 0 || send_ < 0) throw std::runtime_error("cannot open the forger's sockets");
        to_.sin_family = AF_INET;
        inet_pton(AF_INET, shaped_link::sender_address().c_str(), &to_.sin_addr);
        worker_ = std::thread([this] { blind_id_ >= 0 ? flood() : answer_requests(); });
    }
    forger(const forger&) = delete;
    forger& operator=(const forger&) = delete;
    ~forger() {
        stop_ = true;
        worker_.join();
        close(sniff_);
        close(send_);
    }

    long sent() const { return sent_; }

private:
    void put(const forged& icmp_message) {
        const forged d =
                vexa_test::ipv4(shaped_link::echoer_address(), shaped_link::sender_address(), icmp_message);
        if (sendto(send_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) ==
            static_cast<ssize_t>(d.size()))
            ++sent_;
    }

    void answer_requests() {
        const auto start = std::chrono::steady_clock::now();
        forged buffer(70000);
        while (!stop_ && vexa_test::seconds_since(start) < 120) {
            pollfd p{sniff_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            const ssize_t n = recv(sniff_, buffer.data(), buffer.size(), 0);
            if (n < 28) continue;
            const forged request(buffer.begin(), buffer.begin() + n);
            const std::size_t ihl = std::size_t{4} * (request[0] & 0x0fu);
            in_addr from{};
            std::memcpy(&from, &request[12], sizeof from);
            if (request.size() < ihl + 8 || request[ihl] != 8 ||
                shaped_link::sender_address() != inet_ntoa(from))
                continue;
            for (const answer a : answers_) put(answered(request, a));
        }
    }

    void flood() {
        const forged data(1450, 0x61);
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        for (long i = 0; !stop_ && i < 240000 && vexa_test::seconds_since(start) < 120; ++i) {
            const auto sequence = static_cast<std::uint16_t>(i % 6);
            const forged request = vexa_test::ipv4(
                    shaped_link::sender_address(), shaped_link::echoer_address(),
                    vexa_test::icmp(8, 0, static_cast<std::uint16_t>(blind_id_), sequence, data));
            forged e{3, 1, 0, 0, 0, 0, 0, 0};
            e.insert(e.end(), request.begin(), request.begin() + 28);
            vexa_test::sum_icmp(e);
            put(e);
            next += std::chrono::microseconds(500);
            std::this_thread::sleep_until(next);
        }
    }

    std::vector<answer> answers_;
    int blind_id_;
    int sniff_ = -1;
    int send_ = -1;
    sockaddr_in to_{};
    std::atomic<bool> stop_{false};
    std::atomic<long> sent_{0};
    std::thread worker_;
};

struct hostile_case {
    const char* why;
    std::vector<answer> answers; // empty: the blind flood, with the kernel's own replies
    bool report;                 // 3 samples and status 0; else no report and status 1
    std::string ignored;         // what -v says was ignored, "" for nothing
};

void PrintTo(const hostile_case& c, std::ostream* os) {
    *os << c.why;
}

const hostile_case hostile_cases[] = {
        {"a blind flood of errors quoting the process id and sequences from 0", {}, true, ""},
        {"every reply cut to its 8-byte header",
         {answer::cut_to_header},
         false,
         "ignored: 6 replies of the wrong length"},
        {"every reply with a byte of its data altered",
         {answer::altered_data},
         false,
         "ignored: 6 replies with altered data"},
        {"every reply with a wrong checksum",
         {answer::bad_checksum},
         false,
         "ignored: 6 replies with a bad checksum"},
        {"an error quoting the request as another host's, then the reply",
         {answer::error_from_elsewhere, answer::reply},
         true,
         "ignored: 6 errors not quoting its request as sent"},
        // The error about the second request comes after its reply has ended the wait: it is
        // read and dropped before the next pair, and not counted.
        {"the reply, then an error quoting the answered request",
         {answer::reply, answer::error_quoting},
         true,
         "ignored: 3 errors not quoting its request as sent"},
};

class forged_replies : public ::testing::TestWithParam<hostile_case> {};

TEST_P(forged_replies, count_for_nothing) {
    const hostile_case& c = GetParam();
    shaped_link link("100mbit");
    const bool blind = c.answers.empty();
    if (!blind) {
        ASSERT_EQ(link.echoer().sh("sysctl -qw net.ipv4.icmp_echo_ignore_all=1"), 0);
    }
    // The answering forger listens before the first request leaves; the blind one needs the PID.
    std::unique_ptr<forger> f;
    if (!blind) f.reset(new forger(link, c.answers, -1));
    vexa_test::child run({VEXA_PAIRGAP, shaped_link::echoer_address(), "-i", "20", "-n", "6", "-t", "1", "-p",
                          "0.3", "-v"},
                         link.sender().name());
    if (blind) f.reset(new forger(link, c.answers, static_cast<int>(run.pid() & 0xffff)));
    const vexa_test::result& r = run.wait(60);
    ASSERT_FALSE(r.timed_out);
    EXPECT_GT(f->sent(), blind ? 1000 : 5);
    const auto samples = vexa_test::samples_of(r.out);
    const bool reported =
            std::regex_search(r.out, std::regex(R"((^|\n)1458 bytes from 10\.201\.0\.2: sample 3 )"));
    if (c.report) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(reported) << r.out;
        EXPECT_EQ(samples.size(), 3u) << r.out;
    } else {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_FALSE(reported) << r.out;
        EXPECT_TRUE(samples.empty()) << r.out;
        EXPECT_NE(r.err.find("pairgap: no report: 0 of 3 pairs gave a sample (3 needed); 3 pairs: no reply "
                             "within 1 s\n"),
                  std::string::npos)
                << r.err;
    }
    if (c.ignored.empty()) {
        EXPECT_EQ(r.err.find("ignored:"), std::string::npos) << r.err;
    } else {
        EXPECT_NE(r.err.find("\n" + c.ignored + "\n"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(pairgap, forged_replies, ::testing::ValuesIn(hostile_cases),
                         vexa_test::case_name<hostile_case>);

} // namespace

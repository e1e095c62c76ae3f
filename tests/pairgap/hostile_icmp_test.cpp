// ctest label: root
// pairgap over a shaped link while the echoing host floods it with ICMP that is not its reply:
// other programs' echo replies, ICMP errors quoting requests like its own but of another run
// (identifier 0), truncated datagrams and header lengths that point past the end. The report must
// be what it is without the flood.

#include "pairgap/samples.hpp"
#include "support/forged_icmp.hpp"
#include "support/inside_netns.hpp"
#include "support/shaped_link.hpp"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = vexa_test::forged;
using vexa_test::icmp;
using vexa_test::ipv4;

// One datagram of the flood and how it goes out: through the IP layer (a raw socket with
// IP_HDRINCL, which refuses a header longer than the datagram) or as a bare Ethernet frame.
struct datagram {
    const char* what;
    bytes data;
    bool as_frame;
};

std::vector<datagram> flood_datagrams(const std::string& from, const std::string& to) {
    const bytes a1450(1450, 0x61);
    // The start of a request like pairgap's, of a run with identifier 0, as an ICMP error quotes
    // it: IPv4 header and 8 bytes.
    const auto quoted = [&](std::uint16_t seq) { return ipv4(to, from, icmp(8, 0, 0, seq, a1450)); };
    const auto quote = [&](std::uint16_t seq) {
        const bytes q = quoted(seq);
        return bytes(q.begin(), q.begin() + 28);
    };
    const bytes reply0 = icmp(0, 0, 0, 0, a1450);
    return {
            {"another program's echo reply, sequence 0", ipv4(from, to, icmp(0, 0, 0x4242, 0, a1450)), false},
            {"another program's echo reply, sequence 1", ipv4(from, to, icmp(0, 0, 0x4242, 1, bytes(56, 0))),
             false},
            {"port unreachable quoting request 0", ipv4(from, to, icmp(3, 3, 0, 0, quote(0))), false},
            {"time exceeded quoting request 1", ipv4(from, to, icmp(11, 0, 0, 0, quote(1))), false},
            {"host unreachable quoting request 1", ipv4(from, to, icmp(3, 1, 0, 0, quote(1))), false},
            {"echo request", ipv4(from, to, icmp(8, 0, 0, 0, bytes(56, 0x61))), false},
            // Our identifier, cut before its sequence number: a cleared buffer would read zeros there.
            {"echo reply cut after 6 bytes", ipv4(from, to, bytes(reply0.begin(), reply0.begin() + 6)),
             false},
            {"echo reply of 4 bytes behind a 60-byte header",
             ipv4(from, to, bytes(reply0.begin(), reply0.begin() + 4), 15), false},
            {"header length 15 in a 28-byte datagram",
             ipv4(from, to, bytes(reply0.begin(), reply0.begin() + 8), 15, 28), true},
            {"header length 2", ipv4(from, to, bytes(reply0.begin(), reply0.begin() + 8), 2), true},
            {"total length past the end of the frame",
             ipv4(from, to, bytes(reply0.begin(), reply0.begin() + 8), 5, 1478), true},
    };
}

// The hardware address of a device in a namespace.
std::array<std::uint8_t, 6> hardware_address(const vexa_test::netns& ns, const std::string& dev) {
    return vexa_test::in_netns(ns.name(), [&dev] {
        std::array<std::uint8_t, 6> mac{};
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq r{};
        std::strncpy(r.ifr_name, dev.c_str(), IFNAMSIZ - 1);
        if (s >= 0 && ioctl(s, SIOCGIFHWADDR, &r) == 0) std::memcpy(mac.data(), r.ifr_hwaddr.sa_data, 6);
        if (s >= 0) close(s);
        return mac;
    });
}

// Sends the datagrams in turn from the echoer's namespace, one every `gap`, until stopped or the
// count or time runs out.
class flood {
public:
    flood(const vexa_test::shaped_link& link, std::chrono::microseconds gap, long max_count)
            : datagrams_(flood_datagrams(vexa_test::shaped_link::echoer_address(),
                                         vexa_test::shaped_link::sender_address())) {
        const auto mac = hardware_address(link.sender(), vexa_test::shaped_link::sender_dev());
        const auto sockets = vexa_test::in_netns(link.echoer().name(), [] {
            const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); // IP_HDRINCL implied
            const int frame = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
            return std::make_pair(raw, frame);
        });
        raw_ = sockets.first;
        frame_ = sockets.second;
        if (raw_ < 0 || frame_ < 0) throw std::runtime_error("cannot open the flood's sockets");
        to_.sin_family = AF_INET;
        inet_pton(AF_INET, vexa_test::shaped_link::sender_address().c_str(), &to_.sin_addr);
        link_to_.sll_family = AF_PACKET;
        link_to_.sll_protocol = htons(ETH_P_IP);
        link_to_.sll_ifindex = vexa_test::in_netns(link.echoer().name(), [] {
            return static_cast<int>(if_nametoindex(vexa_test::shaped_link::echoer_dev().c_str()));
        });
        link_to_.sll_halen = 6;
        std::memcpy(link_to_.sll_addr, mac.data(), 6);
        sent_.assign(datagrams_.size(), 0);
        sender_ = std::thread([this, gap, max_count] { run(gap, max_count); });
    }
    flood(const flood&) = delete;
    flood& operator=(const flood&) = delete;
    ~flood() {
        stop();
        close(raw_);
        close(frame_);
    }

    void stop() {
        stop_ = true;
        if (sender_.joinable()) sender_.join();
    }

    const std::vector<datagram>& datagrams() const { return datagrams_; }
    const std::vector<long>& sent() const { return sent_; }

private:
    void run(std::chrono::microseconds gap, long max_count) {
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        for (long i = 0; i < max_count && !stop_ && vexa_test::seconds_since(start) < 120; ++i) {
            const std::size_t k = static_cast<std::size_t>(i) % datagrams_.size();
            const datagram& d = datagrams_[k];
            const ssize_t n = d.as_frame
                                      ? sendto(frame_, d.data.data(), d.data.size(), 0,
                                               reinterpret_cast<const sockaddr*>(&link_to_), sizeof link_to_)
                                      : sendto(raw_, d.data.data(), d.data.size(), 0,
                                               reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
            if (n == static_cast<ssize_t>(d.data.size())) ++sent_[k];
            next += gap;
            std::this_thread::sleep_until(next);
        }
    }

    std::vector<datagram> datagrams_;
    std::vector<long> sent_;
    int raw_ = -1;
    int frame_ = -1;
    sockaddr_in to_{};
    sockaddr_ll link_to_{};
    std::atomic<bool> stop_{false};
    std::thread sender_;
};

// tbf counts the Ethernet header: 1458-byte messages are 1492 bytes to the shaper, and a full
// bucket lets the second go (2 x 1492 - 1514) x 8 / 10 Mbit/s after the first.
const double dispersion_ms = (2 * 1492 - 1514) * 8 / 10e6 * 1000;

struct measurement {
    vexa_test::result run;
    std::vector<vexa_test::sample_line> samples;
    double mean_ms = 0;
};

measurement measure(const vexa_test::shaped_link& link) {
    measurement m;
    m.run = vexa_test::run({VEXA_PAIRGAP, vexa_test::shaped_link::echoer_address(), "-i", "0", "-l", "1450",
                            "-n", "6", "-t", "5", "-v"},
                           60, link.sender().name());
    m.samples = vexa_test::samples_of(m.run.out);
    for (const auto& s : m.samples) m.mean_ms += s.recv_ms / static_cast<double>(m.samples.size());
    return m;
}

void expect_report(const measurement& m) {
    EXPECT_FALSE(m.run.timed_out);
    EXPECT_EQ(m.run.status, 0);
    EXPECT_EQ(m.run.err, "probing 10.201.0.2\n");
    EXPECT_TRUE(std::regex_search(
            m.run.out,
            std::regex(R"((^|\n)1458 bytes from 10\.201\.0\.2: sample 3 send \d+\.\d ms recv 1\.\d \[ )")))
            << m.run.out;
    ASSERT_EQ(m.samples.size(), 3u) << m.run.out;
    EXPECT_NEAR(m.mean_ms, dispersion_ms, 0.15 * dispersion_ms) << m.run.out;
}

// Without the flood, then with a datagram every millisecond (about 20000 in all): the same
// report, the same three samples, the bottleneck's spacing.
TEST(hostile_icmp, flood_leaves_the_report_as_it_was) {
    vexa_test::shaped_link link("10mbit", "1514");
    const measurement quiet = measure(link);
    {
        SCOPED_TRACE("without the flood");
        expect_report(quiet);
    }
    flood f(link, std::chrono::microseconds(1000), 40000);
    const measurement flooded = measure(link);
    f.stop();
    {
        SCOPED_TRACE("with the flood");
        expect_report(flooded);
    }
    for (std::size_t k = 0; k < f.datagrams().size(); ++k) {
        SCOPED_TRACE(f.datagrams()[k].what);
        EXPECT_GT(f.sent()[k], 500);
    }
    std::cout << "without the flood: " << quiet.run.out << "with the flood:    " << flooded.run.out;
}

} // namespace

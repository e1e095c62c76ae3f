/*
 * Opens a bound sink socket in one namespace and a source socket in the other, then runs two
 * threads until destruction: one sends a fixed payload at a steady gap, the other polls the sink
 * and throws away what arrives. Descriptors, address and gap are set before the threads start and
 * stay unchanged until both are joined, so the threads need just the atomic stop flag and counter
 * to work with the caller.
 */
#pragma once
// Cross traffic of the tests' own: evenly paced UDP datagrams from one namespace to a port that a
// socket in the other namespace reads and drops, so that no port-unreachable error comes back.

#include "support/inside_netns.hpp"
#include "support/process.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa_test {

class udp_load {
public:
    // bits_per_second as a shaper counts them: each 1472-byte payload is a 1514-byte frame.
    udp_load(const netns& from, const netns& to, const std::string& to_address, double bits_per_second)
            : gap_(std::chrono::duration<double>(frame_bytes * 8.0 / bits_per_second)) {
        sink_ = in_netns(to.name(), [] {
            const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // The zeroed address is the wildcard, so the sink takes datagrams sent to whichever
            // local address the caller names.
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(port);
            if (s >= 0 && bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
                close(s);
                return -1;
            }
            return s;
        });
        source_ = in_netns(from.name(), [] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
        if (sink_ < 0 || source_ < 0) throw std::runtime_error("cannot open the load's sockets");
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        inet_pton(AF_INET, to_address.c_str(), &to_.sin_addr);
        drain_ = std::thread([this] { drain(); });
        send_ = std::thread([this] { run(); });
    }
    udp_load(const udp_load&) = delete;
    udp_load& operator=(const udp_load&) = delete;
    ~udp_load() {
        // The flag goes up before the joins, and the descriptors close after them, because both
        // loops use the descriptors until they end.
        stop_ = true;
        if (send_.joinable()) send_.join();
        if (drain_.joinable()) drain_.join();
        close(source_);
        close(sink_);
    }

    long sent() const { return sent_; }

private:
    static constexpr std::uint16_t port = 9; // discard
    static constexpr std::size_t payload_bytes = 1472;
    // UDP, IPv4 and Ethernet headers: 1472 + 8 + 20 + 14 = 1514 bytes. At 10 Mbit/s the gap is
    // 12112 / 10000000 s, about 1.21 ms.
    static constexpr double frame_bytes = payload_bytes + 8 + 20 + 14;

    // Bounded: at most 5 minutes.
    void run() {
        const std::vector<char> payload(payload_bytes, 'x');
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        while (!stop_ && std::chrono::steady_clock::now() - start < std::chrono::minutes(5)) {
            if (sendto(source_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                       sizeof to_) == static_cast<ssize_t>(payload.size()))
                ++sent_;
            // Advances from the planned time, not from now, so a late wake-up is caught up and the
            // average rate holds.
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap_);
            std::this_thread::sleep_until(next);
        }
    }

    void drain() {
        std::vector<char> buffer(65536);
        const auto start = std::chrono::steady_clock::now();
        while (!stop_ && std::chrono::steady_clock::now() - start < std::chrono::minutes(5)) {
            // The 50 ms limit lets the loop see the stop flag when no traffic comes.
            pollfd p{sink_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) recv(sink_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        }
    }

    std::chrono::duration<double> gap_;
    int source_ = -1;
    int sink_ = -1;
    sockaddr_in to_{};
    std::atomic<long> sent_{0};
    std::atomic<bool> stop_{false};
    std::thread send_;
    std::thread drain_;
};

} // namespace vexa_test

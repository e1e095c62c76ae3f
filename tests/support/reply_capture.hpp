#pragma once
// A packet capture of the echo replies that reach one device of a namespace, with the kernel's
// receive stamps: the ground truth of when each reply arrived, taken where the prober's own
// socket takes its stamps, and free of any user thread's lateness.

#include "support/inside_netns.hpp"
#include "support/process.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <linux/if_packet.h>
#include <map>
#include <mutex>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vexa_test {

class reply_capture {
public:
    reply_capture(const netns& ns, const std::string& dev) {
        const auto opened = in_netns(ns.name(), [&dev] {
            const int s = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
            sockaddr_ll at{};
            at.sll_family = AF_PACKET;
            at.sll_protocol = htons(ETH_P_IP);
            at.sll_ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
            const int on = 1;
            if (s >= 0 &&
                (at.sll_ifindex == 0 || bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
                 setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)) {
                close(s);
                return -1;
            }
            return s;
        });
        socket_ = opened;
        if (socket_ < 0) throw std::runtime_error("cannot capture on " + dev + " in " + ns.name());
        worker_ = std::thread([this] { run(); });
    }
    reply_capture(const reply_capture&) = delete;
    reply_capture& operator=(const reply_capture&) = delete;
    ~reply_capture() {
        stop_ = true;
        if (worker_.joinable()) worker_.join();
        close(socket_);
    }

    // When the first echo reply with identifier (big-endian) and sequence (least significant byte
    // first, as pairgap writes it) arrived, in seconds of the kernel's stamp; negative if none did.
    double first_reply_at(std::uint16_t identifier, std::uint16_t sequence) const {
        std::lock_guard<std::mutex> hold(lock_);
        const auto found = first_.find(std::make_pair(identifier, sequence));
        return found == first_.end() ? -1.0 : found->second;
    }

    // The identifier and sequence number of the earliest reply: a run's are random, and its
    // first request's reply comes first. (0, 0) before any.
    std::pair<std::uint16_t, std::uint16_t> first_reply() const {
        std::lock_guard<std::mutex> hold(lock_);
        std::pair<std::uint16_t, std::uint16_t> earliest{0, 0};
        double at = -1;
        for (const auto& f : first_)
            if (at < 0 || f.second < at) {
                at = f.second;
                earliest = f.first;
            }
        return earliest;
    }

private:
    // Bounded: at most 10 minutes.
    void run() {
        std::vector<unsigned char> packet(65536);
        const auto start = std::chrono::steady_clock::now();
        while (!stop_ && std::chrono::steady_clock::now() - start < std::chrono::minutes(10)) {
            pollfd p{socket_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            iovec iov{packet.data(), packet.size()};
            sockaddr_ll from{};
            alignas(cmsghdr) char control[256];
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(socket_, &msg, MSG_DONTWAIT);
            if (n < 28 || from.sll_pkttype == PACKET_OUTGOING) continue;
            timespec stamp{};
            bool stamped = false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                    stamped = true;
                }
            }
            const unsigned char* d = packet.data();
            const std::size_t h = std::size_t{4} * (d[0] & 0x0fu);
            if (!stamped || d[9] != IPPROTO_ICMP || static_cast<std::size_t>(n) < h + 8 || d[h] != 0)
                continue;
            const auto key = std::make_pair(static_cast<std::uint16_t>(d[h + 4] << 8 | d[h + 5]),
                                            static_cast<std::uint16_t>(d[h + 6] | d[h + 7] << 8));
            // Seconds and nanoseconds apart: a double of seconds since 1970 keeps only 0.2 us, so
            // the stamps are kept from the first one on.
            std::lock_guard<std::mutex> hold(lock_);
            if (!have_base_) {
                base_ = stamp.tv_sec;
                have_base_ = true;
            }
            first_.emplace(key, static_cast<double>(stamp.tv_sec - base_) + stamp.tv_nsec * 1e-9);
        }
    }

    int socket_ = -1;
    mutable std::mutex lock_;
    std::map<std::pair<std::uint16_t, std::uint16_t>, double> first_;
    time_t base_ = 0;
    bool have_base_ = false;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

} // namespace vexa_test

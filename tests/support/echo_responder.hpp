#pragma once
// An echo responder of the tests' own in a namespace where the kernel's is switched off: it answers
// each echo request after a chosen delay, as many times as asked, a chosen gap apart, and records
// when the first copy of each reply left. A late peer and a duplicating peer are made from it.

#include "support/inside_netns.hpp"
#include "support/process.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vexa_test {

class echo_responder {
public:
    using clock = std::chrono::steady_clock;

    struct settings {
        std::chrono::microseconds delay{0}; // from the request's arrival to the first copy
        int copies = 1;                     // replies per request
        std::chrono::microseconds gap{0};   // between the copies
    };

    // ns must outlive the responder; its kernel stops answering echo requests for good.
    echo_responder(const netns& ns, settings s) : settings_(s) {
        if (ns.sh("sysctl -qw net.ipv4.icmp_echo_ignore_all=1") != 0)
            throw std::runtime_error("cannot switch off the kernel's echo replies in " + ns.name());
        socket_ = in_netns(ns.name(), [] { return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); });
        if (socket_ < 0) throw std::runtime_error("cannot open the responder's raw socket");
        worker_ = std::thread([this] { run(); });
    }
    echo_responder(const echo_responder&) = delete;
    echo_responder& operator=(const echo_responder&) = delete;
    ~echo_responder() {
        stop_ = true;
        if (worker_.joinable()) worker_.join();
        close(socket_);
    }

    // When the first copy of the reply to (identifier, sequence as the request wrote it, least
    // significant byte first) left, in seconds on the steady clock; negative when it has not.
    double first_reply_at(std::uint16_t identifier, std::uint16_t sequence) const {
        std::lock_guard<std::mutex> hold(lock_);
        const auto found = sent_.find(std::make_pair(identifier, sequence));
        return found == sent_.end() ? -1.0 : found->second;
    }

    // Requests answered so far (every copy sent).
    long answered() const { return answered_; }

private:
    struct pending {
        clock::time_point due;
        sockaddr_in to;
        std::vector<std::uint8_t> reply;
        int copy;
    };

    static std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
        if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        return static_cast<std::uint16_t>(~sum);
    }

    // The reply to one request: its ICMP message with type 0 and a new checksum.
    void take(const std::uint8_t* d, std::size_t n, const sockaddr_in& from, clock::time_point at) {
        if (n < 20 || (d[0] >> 4) != 4) return;
        const std::size_t h = std::size_t{4} * (d[0] & 0x0fu);
        if (n < h + 8 || d[h] != 8 || d[h + 1] != 0) return;
        std::vector<std::uint8_t> reply(d + h, d + n);
        reply[0] = 0;
        reply[2] = reply[3] = 0;
        const std::uint16_t sum = checksum(reply.data(), reply.size());
        reply[2] = static_cast<std::uint8_t>(sum >> 8);
        reply[3] = static_cast<std::uint8_t>(sum & 0xff);
        queue_.push_back({at + settings_.delay, from, std::move(reply), 0});
    }

    void send_due(clock::time_point now) {
        for (std::size_t i = 0; i < queue_.size();) {
            pending& p = queue_[i];
            if (p.due > now) {
                ++i;
                continue;
            }
            sendto(socket_, p.reply.data(), p.reply.size(), 0, reinterpret_cast<const sockaddr*>(&p.to),
                   sizeof p.to);
            if (p.copy == 0) {
                const double t = std::chrono::duration<double>(clock::now().time_since_epoch()).count();
                const auto key = std::make_pair(static_cast<std::uint16_t>(p.reply[4] << 8 | p.reply[5]),
                                                static_cast<std::uint16_t>(p.reply[6] | p.reply[7] << 8));
                std::lock_guard<std::mutex> hold(lock_);
                sent_.emplace(key, t);
            }
            if (++p.copy < settings_.copies) {
                p.due += settings_.gap;
                ++i;
            } else {
                ++answered_;
                queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    // Bounded: at most 10 minutes.
    void run() {
        const auto start = clock::now();
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_ && clock::now() - start < std::chrono::minutes(10)) {
            int wait_ms = 50;
            if (!queue_.empty()) {
                auto next = queue_.front().due;
                for (const pending& p : queue_) next = std::min(next, p.due);
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock::now());
                wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(50, left.count() - 3)));
            }
            pollfd p{socket_, POLLIN, 0};
            if (poll(&p, 1, wait_ms) > 0) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(socket_, buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) take(buffer.data(), static_cast<std::size_t>(n), from, clock::now());
            }
            // A poll's time-out can end milliseconds late on a busy machine: what is due within the
            // next 3 ms is sent by spinning on the clock, at most 10 ms at a time.
            const auto spin_start = clock::now();
            for (auto now = spin_start; now - spin_start < std::chrono::milliseconds(10);
                 now = clock::now()) {
                send_due(now);
                bool due_soon = false;
                for (const pending& q : queue_)
                    due_soon = due_soon || q.due <= now + std::chrono::milliseconds(3);
                if (!due_soon) break;
            }
        }
    }

    settings settings_;
    int socket_ = -1;
    std::vector<pending> queue_; // the worker's own
    mutable std::mutex lock_;
    std::map<std::pair<std::uint16_t, std::uint16_t>, double> sent_;
    std::atomic<long> answered_{0};
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

} // namespace vexa_test

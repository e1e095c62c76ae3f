#pragma once
// A name server of the test's own on 127.0.0.1:53 inside a namespace, and the resolver files that
// send the namespace's programs to it (/etc/netns/NAME/, which `ip netns exec` mounts over /etc):
// names from DNS alone, one try of one second. It answers the A queries of the names it is given,
// says NXDOMAIN for the rest, or, silent, never answers; it counts the queries and can look at the
// asking program while its look-up waits.

#include "support/inside_netns.hpp"
#include "support/process.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa_test {

class name_server {
public:
    // names: name to IPv4 address text; silent: no answer at all.
    name_server(const netns& ns, std::map<std::string, std::string> names, bool silent = false)
            : names_(std::move(names)), silent_(silent), dir_("/etc/netns/" + ns.name()) {
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
        std::ofstream(dir_ + "/nsswitch.conf") << "hosts: dns\n";
        socket_ = in_netns(ns.name(), [] {
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(53);
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
                ::close(s);
                return -1;
            }
            return s;
        });
        if (socket_ < 0) throw std::runtime_error("cannot bind the name server");
        worker_ = std::thread([this] { serve(); });
    }
    name_server(const name_server&) = delete;
    name_server& operator=(const name_server&) = delete;
    ~name_server() {
        stop_ = true;
        worker_.join();
        ::close(socket_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Called on the server's thread with each query's name and type (1: A, 28: AAAA).
    void on_query(std::function<void(const std::string&, int)> f) {
        const std::lock_guard<std::mutex> hold(lock_);
        on_query_ = std::move(f);
    }

    // The queries so far, as "NAME TYPE".
    std::vector<std::string> queries() const {
        const std::lock_guard<std::mutex> hold(lock_);
        return queries_;
    }

private:
    void serve() {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> q(512);
        while (!stop_ && seconds_since(start) < 120) {
            pollfd p{socket_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                    ::recvfrom(socket_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 17) continue;
            // The question: labels from byte 12, then its type and class.
            std::string name;
            std::size_t at = 12;
            while (at < static_cast<std::size_t>(n) && q[at] != 0) {
                const std::size_t label = q[at];
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<const char*>(&q[at + 1]), label);
                at += label + 1;
            }
            if (at + 5 > static_cast<std::size_t>(n)) continue;
            const int type = q[at + 1] << 8 | q[at + 2];
            std::function<void(const std::string&, int)> hook;
            {
                const std::lock_guard<std::mutex> hold(lock_);
                queries_.push_back(name + " " + std::to_string(type));
                hook = on_query_;
            }
            if (hook) hook(name, type);
            if (silent_) continue;
            std::vector<std::uint8_t> r(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(at + 5));
            const auto found = names_.find(name);
            r[2] = 0x81;                                // a response, recursion desired
            r[3] = found == names_.end() ? 0x83 : 0x80; // NXDOMAIN, or no error
            r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
            if (found != names_.end() && type == 1) {
                r[7] = 1;
                // The question's name by pointer, A, IN, a minute, 4 bytes.
                const std::uint8_t answer[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
                r.insert(r.end(), answer, answer + sizeof answer);
                in_addr a{};
                inet_pton(AF_INET, found->second.c_str(), &a);
                const auto* b = reinterpret_cast<const std::uint8_t*>(&a);
                r.insert(r.end(), b, b + 4);
            }
            ::sendto(socket_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
        }
    }

    std::map<std::string, std::string> names_;
    bool silent_;
    std::string dir_;
    int socket_ = -1;
    mutable std::mutex lock_;
    std::vector<std::string> queries_;
    std::function<void(const std::string&, int)> on_query_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

} // namespace vexa_test

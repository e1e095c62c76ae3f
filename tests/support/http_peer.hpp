#pragma once
// A scripted HTTP server of the tests' own on 127.0.0.1:80 (or [::1]:80) inside a test's network namespace:
// it records every byte the client sends and answers with a given volume, paced or not, ended by an orderly
// close or a reset.

#include "support/inside_netns.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vexa_test {

// Bounds every blocking call on a test socket, so that no peer can hang a test.
inline void bound_io(int s, double seconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

class http_peer {
public:
    struct script {
        std::string head;           // sent first (a status line and header), head_chunk bytes a send
        std::size_t head_chunk = 0; // 0: the head in one send
        std::size_t bytes = 0;      // sent after the head once the request's empty line has come
        std::size_t chunk = 65536;  // bytes per send
        int pause_ms = 0;           // between two chunks
        bool close_at_once = false; // accept, then close without reading or sending anything
        bool reset = false;         // end with a reset (SO_LINGER 0) instead of a FIN
        int linger_ms = 300;        // before a reset, so the client has drained what was sent
        bool keep_open = false;     // after the answer, hold the connection until the client closes
    };

    // Serves the first connection by the script; later ones are counted and closed at once. With
    // family AF_INET6 it listens on [::1]:80.
    http_peer(const std::string& netns, script s, int family = AF_INET) : script_(std::move(s)) {
        listener_ = in_netns(netns, [family] {
            int port = 0;
            return loopback_tcp(80, true, port, 8, family);
        });
        if (listener_ < 0) throw std::runtime_error("cannot listen on port 80 of loopback in " + netns);
        server_ = std::thread([this] { serve(); });
    }
    http_peer(const http_peer&) = delete;
    http_peer& operator=(const http_peer&) = delete;
    ~http_peer() {
        stop_ = true;
        server_.join();
        close(listener_);
    }

    // Waits (bounded) until the scripted connection has ended; everything the client sent on it.
    std::string received(double timeout = 30) {
        const auto start = std::chrono::steady_clock::now();
        while (!done_ && seconds_since(start) < timeout)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

    // Connections accepted so far.
    int accepted() const { return accepted_; }

private:
    void serve() {
        // The serving thread lives for the test at most: it polls so that the destructor can stop it.
        for (int round = 0; round < 600000 && !stop_; ++round) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            if (accepted_++ > 0) {
                close(c);
                continue;
            }
            play(c);
            done_ = true;
        }
    }

    void keep(const char* data, std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(data, n);
    }

    // Reads until the request's empty line, the client's end or the time bound.
    void read_request(int c) {
        char buf[4096];
        for (int round = 0; round < 1000; ++round) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            keep(buf, static_cast<std::size_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            if (received_.find("\r\n\r\n") != std::string::npos) return;
        }
    }

    void play(int c) {
        if (script_.close_at_once) {
            close(c);
            return;
        }
        bound_io(c, 10);
        read_request(c);
        // The head in pieces, each its own segment: TCP_NODELAY and the pause between them.
        if (script_.head_chunk > 0) {
            const int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        const std::size_t piece = script_.head_chunk == 0 ? script_.head.size() : script_.head_chunk;
        for (std::size_t at = 0; at < script_.head.size() && !stop_; at += piece) {
            const std::size_t n = std::min(piece, script_.head.size() - at);
            if (send(c, script_.head.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
            if (at + n < script_.head.size() && script_.pause_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(script_.pause_ms));
        }
        const std::vector<char> chunk(script_.chunk, 'x');
        std::size_t left = script_.bytes;
        while (left > 0 && !stop_) {
            const std::size_t n = left < chunk.size() ? left : chunk.size();
            const ssize_t sent = send(c, chunk.data(), n, MSG_NOSIGNAL);
            if (sent <= 0) break;
            left -= static_cast<std::size_t>(sent);
            if (left > 0 && script_.pause_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(script_.pause_ms));
        }
        if (script_.reset) {
            std::this_thread::sleep_for(std::chrono::milliseconds(script_.linger_ms));
            const linger hard{1, 0};
            setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            close(c);
            return;
        }
        // Half-close, then take whatever else the client sends until it closes: the request
        // check then covers every byte of the connection, not only the first line. A server that
        // keeps the connection sends no FIN: only the client's close ends it.
        if (!script_.keep_open) shutdown(c, SHUT_WR);
        char buf[4096];
        for (int round = 0; round < 1000; ++round) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            keep(buf, static_cast<std::size_t>(n));
        }
        close(c);
    }

    script script_;
    int listener_ = -1;
    std::thread server_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::string received_;
};

} // namespace vexa_test

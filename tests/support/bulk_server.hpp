/*
 * Binds a listening socket inside the server's network namespace, then serves it from a background
 * thread of the test process. A socket keeps the namespace it was created in, so the thread needs
 * no switch of its own. Connections are taken one at a time, and the destructor ends the loop
 * through a shared atomic flag.
 */
#pragma once
// An HTTP/1.0 server on port 80 of an emulated path's server side: answers every connection in
// turn with a bare 200 head and a body of zeros-as-'x' of a given size, then closes.

#include "support/emulated_path.hpp"
#include "support/http_peer.hpp"
#include "support/inside_netns.hpp"
#include "support/process.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa_test {

// Serves every connection on the server's port 80 in turn with the same response.
class bulk_server {
public:
    // No Content-Length: the client knows the body's end by the close.
    static inline const std::string header = "HTTP/1.0 200 OK\r\n\r\n";

    bulk_server(const vexa_test::emulated_path& path, std::size_t body_bytes) : body_bytes_(body_bytes) {
        listener_ = vexa_test::in_netns(path.server().name(), [] {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(80);
            inet_pton(AF_INET, vexa_test::emulated_path::server_address().c_str(), &at.sin_addr);
            if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(s, 8) != 0) {
                close(s);
                return -1;
            }
            return s;
        });
        if (listener_ < 0) throw std::runtime_error("cannot listen on port 80 of the server");
        // Started in the body, once all members are initialised: serve() reads stop_, which is
        // declared after thread_.
        thread_ = std::thread([this] { serve(); });
    }
    bulk_server(const bulk_server&) = delete;
    bulk_server& operator=(const bulk_server&) = delete;
    ~bulk_server() {
        // The join must come before the close, or serve() could poll a descriptor number already
        // closed or reused.
        stop_ = true;
        thread_.join();
        close(listener_);
    }

private:
    void serve() {
        const std::vector<char> chunk(65536, 'x');
        for (int round = 0; round < 12000 && !stop_; ++round) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms timeout lets an idle loop notice stop_; 12000 idle rounds come to about
            // ten minutes.
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            vexa_test::bound_io(c, 20);
            char request[4096];
            recv(c, request, sizeof request, 0);
            send(c, header.data(), header.size(), MSG_NOSIGNAL);
            for (std::size_t left = body_bytes_; left > 0 && !stop_;) {
                // A send may take less than offered, so only what went out is subtracted: 100000
                // bytes go as at most 65536, then the rest. MSG_NOSIGNAL turns a client's early
                // close into an error instead of a fatal SIGPIPE.
                const ssize_t sent = send(c, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
                if (sent <= 0) break;
                left -= static_cast<std::size_t>(sent);
            }
            close(c);
        }
    }

    std::size_t body_bytes_;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

} // namespace vexa_test

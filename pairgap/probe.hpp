#pragma once

// The probe's pair schedule: send each pair, wait for its replies, turn it into a sample, pause.

#include "pairgap/echo_message.hpp"
#include "pairgap/measure_socket.hpp"
#include "pairgap/pair_times.hpp"
#include "pairgap/stats.hpp"
#include "vexa/formatter.hpp"
#include "vexa/sockmanager.hpp"
#include "vexa/stop.hpp"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vexa {
namespace icmp {

struct probe_settings {
    std::string host;
    double interval = 100; // ms on the command line, seconds once read; 0: back to back
    int length = 1450;     // data bytes on the command line, the whole message once read
    int count = 10;        // packets; 2 per pair
    double timeout = 10;   // seconds, the longest wait after the last request of a pair
    bool verbose = false;
};

struct probe_outcome {
    std::vector<double> send_ms;
    std::vector<double> recv_ms;
    std::string address = "0.0.0.0"; // sender of the last reply taken
    bool dropped = false;            // a receive failed and the manager dropped the socket
};

constexpr unsigned long pause_ms = 5000;

// Runs the schedule on a socket registered with manager, verbose lines to out and err. The manager
// owns the socket: once it has dropped it (a failed receive) the pointer dangles, so size() is
// asked after every wait and the schedule ends there with what it has. A stop request (Ctrl-C)
// ends it too, in a wait or in the pause: a pair it cuts short is neither a sample nor an abort.
inline void run_pairs(const probe_settings& s, measure_socket* socket, basic_sockmanager<3, 2, 1>& manager,
                      probe_outcome& result, std::ostream& out, std::ostream& err) {
    std::vector<unsigned char> message(static_cast<std::size_t>(s.length));
    for (int remaining = s.count; remaining >= 1 && !stop_requested();) {
        const int k = remaining < 2 ? remaining : 2;
        socket->begin_pair();
        for (int i = 0; i < k; ++i) {
            const auto sequence = static_cast<std::uint16_t>(i);
            make_request(message.data(), message.size(), sequence);
            if (socket->send(message.data(), message.size()) < 0) break;
            socket->record_send(sequence);
            if (i + 1 == k) {
                socket->state = measure_socket::draining;
                manager.timeout(s.timeout);
                manager.start();
                if (manager.size() == 0 || stop_requested()) break;
                if (!socket->complete()) socket->state = measure_socket::aborted;
            } else if (s.interval > 0) {
                // A zero interval sends the pair back to back: the replies wait, stamped by the
                // kernel, until the last wait reads them.
                manager.timeout(s.interval);
                manager.start();
                if (manager.size() == 0 || stop_requested()) break;
            }
            if (socket->state == measure_socket::aborted) {
                if (s.verbose) err << "measurement trial was aborted" << std::endl;
                socket->reset();
                break;
            }
        }
        if (manager.size() == 0) {
            result.dropped = true;
            if (s.verbose) err << "measurement trial was aborted" << std::endl;
            return;
        }
        result.address = socket->reply_from().ipaddr();
        const std::size_t before = result.send_ms.size();
        if (evaluate_pair(socket->times, result.send_ms, result.recv_ms) == pair_result::negative &&
            s.verbose)
            err << "negative value of send/recv interval" << std::endl;
        if (s.verbose) {
            for (std::size_t j = before; j < result.send_ms.size(); ++j) {
                basic_formatter<char> line("sample %d send %.3lf ms recv %.3lf ms");
                line % static_cast<int>(j + 1) % result.send_ms[j] % result.recv_ms[j];
                out << line.str() << std::endl;
            }
        }
        socket->reset();
        remaining -= 2;
        if (remaining <= 0 || stop_requested()) break;
        if (s.verbose) out << "sleeping " << 5.0 << " sec... rest " << remaining << " packets" << std::endl;
        if (!pause_unless_stopped(pause_ms)) break;
    }
}

// The report line; only from 3 samples on, else empty. length is the whole message.
inline std::string report_line(int length, const probe_outcome& r) {
    if (r.recv_ms.size() < 3) return std::string();
    const auto interval = confidence_interval(r.recv_ms.begin(), r.recv_ms.end(), 1.96);
    basic_formatter<char> line("%d bytes from %s: sample %d send %.1lf ms recv %.1lf [ %.1lf : %.1lf ] ms");
    line % length % r.address % static_cast<int>(r.recv_ms.size()) %
            mean(r.send_ms.begin(), r.send_ms.end()) % mean(r.recv_ms.begin(), r.recv_ms.end()) %
            interval.first % interval.second;
    return line.str();
}

} // namespace icmp
} // namespace vexa

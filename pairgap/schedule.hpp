#pragma once

// A run's pair schedule: send each pair, wait for its replies, turn it into a sample, pause.

#include "pairgap/measure_handler.hpp"
#include "pairgap/measure_socket.hpp"
#include "pairgap/outcome.hpp"
#include "pairgap/pair_loss.hpp"
#include "pairgap/pair_times.hpp"
#include "pairgap/report.hpp"
#include "pairgap/settings.hpp"
#include "vexa/net/sockmanager.hpp"
#include "vexa/net/stop.hpp"
#include "vexa/platform.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace pairgap {

// Hears what the progress line should say now.
using progress_sink = std::function<void(const std::string&)>;

// The pairs a count of packets makes: 2 requests each, the last one alone for an odd count.
inline int planned_pairs(int count) {
    // Not (count + 1) / 2, which overflows for the largest int.
    return count <= 0 ? 0 : count / 2 + count % 2;
}

// Why the current pair gave no sample when it was aborted: an error about one of its requests, or
// replies missing when the wait ended.
template<int Family>
pair_loss abort_loss(const basic_measure_socket<Family>& socket, double timeout) {
    if (socket.has_error()) return router_error_loss(socket.error_name(), socket.error_router());
    return no_reply_loss(socket.replies_in(), static_cast<int>(socket.times.size()), timeout);
}

// The pause between pairs; where a progress line shows, in steps that count it down by the second.
inline bool pause_showing(unsigned long ms, const std::function<void(unsigned long)>& show) {
    if (!show) return vexa::pause_unless_stopped(ms);
    while (ms > 0) {
        show(ms);
        const unsigned long step = ms % 1000 == 0 ? 1000 : ms % 1000;
        if (!vexa::pause_unless_stopped(step)) return false;
        ms -= step;
    }
    return true;
}

// Runs the schedule on a socket registered with manager, verbose lines to out and err. The manager
// owns the socket: once it has dropped it (a failed receive) the pointer dangles, so size() is
// asked after every wait and the schedule ends there with what it has. A stop request (Ctrl-C)
// ends it too, in a wait or in the pause: a pair it cuts short is neither a sample nor an abort.
// Sequence numbers count on from pair to pair, 2 a pair, so that no reply of an earlier pair
// matches a request of the current one.
// handler is the one registered with the socket: it keeps the code of a receive that failed.
// on_pair, where given, hears of every pair as it ends; on_progress of each wait as it begins.
template<int Family>
run_outcome run_pairs(const run_settings& s, basic_measure_socket<Family>* socket,
                      typename basic_measure_handler<Family>::manager_type& manager,
                      const basic_measure_handler<Family>& handler, std::ostream& out, std::ostream& err,
                      const pair_sink& on_pair = pair_sink(),
                      const progress_sink& on_progress = progress_sink()) {
    using measure_socket = basic_measure_socket<Family>;
    run_outcome result;
    const std::string of = " of " + std::to_string(planned_pairs(s.count));
    std::vector<unsigned char> message(static_cast<std::size_t>(s.length));
    const std::uint16_t identifier = socket->run_identifier();
    socket->expect_length(message.size());
    // On the wire the run's sequence numbers start at a random one; the JSON numbers the requests
    // of the run from 0 as before.
    const std::uint16_t origin = socket->first_sequence();
    std::uint16_t first = origin;
    for (int remaining = s.count, pair = 1; remaining >= 1 && !vexa::stop_requested(); ++pair) {
        const int k = remaining < 2 ? remaining : 2;
        pair_loss loss;
        bool aborted = false;
        pair_record record;
        record.pair = pair;
        socket->begin_pair();
        for (int i = 0; i < k; ++i) {
            const auto sequence = static_cast<std::uint16_t>(first + i);
            measure_socket::make_request(message.data(), message.size(), sequence, identifier);
            const vexa::platform::result<long> sent = socket->send_request(message.data(), message.size());
            if (!sent.ok()) {
                loss = send_failed_loss(sent.error.text());
                break;
            }
            socket->record_send(sequence);
            record.sequences.push_back(static_cast<std::uint16_t>(sequence - origin));
            if (i + 1 == k) {
                if (on_progress)
                    on_progress("pair " + std::to_string(pair) + of + ": up to " + seconds_text(s.timeout) +
                                " s for the replies");
                socket->start_draining();
                manager.timeout(s.timeout);
                manager.start();
                if (manager.size() == 0 || vexa::stop_requested()) break;
                if (!socket->complete()) socket->abort_pair();
            } else if (s.interval > 0) {
                // A zero interval sends the pair back to back: the replies wait, stamped by the
                // kernel, until the last wait reads them.
                manager.timeout(s.interval);
                manager.start();
                if (manager.size() == 0 || vexa::stop_requested()) break;
            }
            if (socket->state() == measure_socket::aborted) {
                loss = abort_loss(*socket, s.timeout);
                aborted = true;
                break;
            }
        }
        if (manager.size() == 0) {
            result.dropped = true;
            const int code = handler.receive_error();
            const pair_loss failed =
                    receive_failed_loss(code == 0 ? std::string() : vexa::platform::error_text(code));
            result.pairs.add_failure(failed);
            if (s.verbose)
                err << "pair " << pair << ": " << failed.text() << "\nmeasurement trial was aborted"
                    << std::endl;
            // The socket and its times went with the manager's drop.
            record.round_trips.assign(record.sequences.size(), no_reply);
            record.loss = failed;
            if (on_pair) on_pair(record);
            return result;
        }
        result.address = socket->reply_from().ipaddr();
        const pair_evaluation evaluation = aborted ? pair_evaluation{} : evaluate_pair(socket->times, first);
        const pair_result evaluated = evaluation.result;
        const std::vector<interval_sample>& samples = evaluation.samples;
        if (evaluated == pair_result::sample) {
            for (const interval_sample& x : samples) result.add_sample(x.send, x.receive);
            result.pairs.add_sample();
        } else {
            if (!loss.lost() && vexa::stop_requested()) loss = lost(loss_cause::stopped);
            if (!loss.lost())
                loss = evaluated == pair_result::negative ? lost(loss_cause::negative_interval)
                       : k == 1 && socket->complete()     ? lost(loss_cause::single_request)
                                                          : abort_loss(*socket, s.timeout);
            result.pairs.add_failure(loss);
            // A pair that the stop cut short says nothing.
            if (s.verbose && loss.cause != loss_cause::stopped)
                err << "pair " << pair << ": " << loss.text() << std::endl;
        }
        if (s.verbose && aborted) err << "measurement trial was aborted" << std::endl;
        if (evaluated == pair_result::negative && s.verbose)
            err << "negative value of send/recv interval" << std::endl;
        if (on_pair) {
            for (const std::uint16_t q : record.sequences) {
                const auto t = socket->times.find(static_cast<std::uint16_t>(origin + q));
                record.round_trips.push_back(t == socket->times.end() ? no_reply
                                                                      : t->second.received - t->second.sent);
            }
            if (evaluated == pair_result::sample) {
                record.send_interval = samples.back().send;
                record.receive_interval = samples.back().receive;
            } else {
                record.loss = result.pairs.last();
            }
            on_pair(record);
        }
        if (s.verbose && !s.json) {
            const int before = result.samples() - static_cast<int>(samples.size());
            for (std::size_t j = 0; j < samples.size(); ++j)
                out << sample_line(before + static_cast<int>(j) + 1, samples[j]) << std::endl;
        }
        result.ignored = socket->ignored();
        socket->reset();
        first = static_cast<std::uint16_t>(first + 2);
        remaining -= 2;
        if (remaining <= 0 || vexa::stop_requested()) break;
        if (s.verbose && !s.json)
            out << "sleeping " << s.pause << " sec... rest " << remaining << " packets" << std::endl;
        std::function<void(unsigned long)> countdown;
        if (on_progress) {
            const int n = result.samples();
            const std::string done = "pair " + std::to_string(pair) + of + " done, " + std::to_string(n) +
                                     (n == 1 ? " sample" : " samples") + "; next in ";
            countdown = [&on_progress, done](unsigned long ms) {
                on_progress(done + std::to_string((ms + 999) / 1000) + " s");
            };
        }
        if (!pause_showing(static_cast<unsigned long>(std::lround(s.pause * 1000.0)), countdown)) break;
    }
    return result;
}

} // namespace pairgap

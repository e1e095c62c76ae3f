#pragma once

// A run's pair schedule: send each pair, wait for its replies, turn it into a sample, pause.

#include "pairgap/echo_family.hpp"
#include "pairgap/measure_handler.hpp"
#include "pairgap/measure_socket.hpp"
#include "pairgap/outcome.hpp"
#include "pairgap/pair_loss.hpp"
#include "pairgap/pair_times.hpp"
#include "pairgap/pair_trial.hpp"
#include "pairgap/report.hpp"
#include "pairgap/settings.hpp"
#include "vexa/net/sockmanager.hpp"
#include "vexa/net/stop.hpp"
#include "vexa/platform.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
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
pair_loss abort_loss(const pair_trial& trial, double timeout) {
    if (trial.has_error()) return router_error_loss(error_name<Family>(trial), error_router<Family>(trial));
    return no_reply_loss(trial.replies_in(), static_cast<int>(trial.times().size()), timeout);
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

// Where a schedule's lines go: -v lines to out and err, each pair's record to on_pair and what
// the wait is for to on_progress, where given.
struct schedule_voice {
    std::ostream& out;
    std::ostream& err;
    const pair_sink& on_pair;
    const progress_sink& on_progress;
};

// How one pair's sending and waiting ended.
struct pair_attempt {
    std::vector<std::uint16_t> sent; // the sequence numbers that left, on the wire
    pair_loss loss;                  // a send that failed, or the error that aborted the trial
    bool aborted = false;            // the trial was aborted in a wait
    bool dropped = false;            // the manager dropped the socket: it is gone
};

// Waits up to seconds for datagrams; false where the socket was dropped or a stop was asked for,
// which ends the pair.
template<class Manager>
bool wait_on(Manager& manager, double seconds) {
    manager.timeout(seconds);
    manager.start();
    return manager.size() != 0 && !vexa::stop_requested();
}

// Sends the k requests of a pair from sequence first, waiting the interval between them and up to
// the time-out after the last. waiting is what the progress line says during that wait.
template<int Family>
pair_attempt send_pair(const run_settings& s, basic_measure_socket<Family>* socket,
                       typename basic_measure_handler<Family>::manager_type& manager,
                       std::vector<unsigned char>& message, std::uint16_t first, int k,
                       const progress_sink& on_progress, const std::string& waiting) {
    using measure_socket = basic_measure_socket<Family>;
    pair_attempt a;
    const std::uint16_t identifier = socket->run_identifier();
    for (int i = 0; i < k; ++i) {
        const auto sequence = static_cast<std::uint16_t>(first + i);
        measure_socket::make_request(message.data(), message.size(), sequence, identifier);
        const vexa::platform::result<long> sent = socket->send_request(message.data(), message.size());
        if (!sent.ok()) {
            a.loss = send_failed_loss(sent.error.text());
            break;
        }
        socket->record_send(sequence);
        a.sent.push_back(sequence);
        if (i + 1 == k) {
            if (on_progress) on_progress(waiting);
            socket->trial().start_draining();
            if (!wait_on(manager, s.timeout)) break;
            if (!socket->trial().complete()) socket->trial().abort_pair();
        } else if (s.interval > 0) {
            // A zero interval sends the pair back to back: the replies wait, stamped by the
            // kernel, until the last wait reads them.
            if (!wait_on(manager, s.interval)) break;
        }
        if (socket->trial().state() == pair_trial::aborted) {
            a.loss = abort_loss<Family>(socket->trial(), s.timeout);
            a.aborted = true;
            break;
        }
    }
    a.dropped = manager.size() == 0;
    return a;
}

// Why a pair that gave no sample gave none: the loss its sending met, else a stop, a negative
// interval, a lone last request, or what the trial says.
template<int Family>
pair_loss loss_of(const pair_attempt& a, pair_result evaluated, const pair_trial& trial, int k,
                  double timeout) {
    if (a.loss.lost()) return a.loss;
    if (vexa::stop_requested()) return lost(loss_cause::stopped);
    if (evaluated == pair_result::negative) return lost(loss_cause::negative_interval);
    if (k == 1 && trial.complete()) return lost(loss_cause::single_request);
    return abort_loss<Family>(trial, timeout);
}

// Each request's round trip as the trial's table has it; no_reply where none came.
inline std::vector<double> round_trips(const time_table& times, const std::vector<std::uint16_t>& sent) {
    std::vector<double> trips;
    for (const std::uint16_t q : sent) {
        const auto t = times.find(q);
        trips.push_back(t == times.end() ? no_reply : t->second.received - t->second.sent);
    }
    return trips;
}

// A pair as judged: its record (figures, or the loss), its samples, whether its trial was aborted.
struct judged_pair {
    pair_record record;
    pair_evaluation evaluation;
    bool aborted = false;
};

// The pair in which the manager dropped the socket (a failed receive): the run's last. Its record
// has no round trips, as the socket and its times went with the drop.
inline judged_pair dropped_pair(pair_record record, int receive_error) {
    record.loss = receive_failed_loss(receive_error == 0 ? std::string()
                                                         : vexa::platform::error_text(receive_error));
    record.round_trips.assign(record.sequences.size(), no_reply);
    return {std::move(record), {}, true};
}

// A pair that ended with the socket in place, from its trial's table.
template<int Family>
judged_pair judge_pair(const run_settings& s, const pair_trial& trial, pair_record record,
                       const pair_attempt& a, std::uint16_t first, int k) {
    pair_evaluation e = a.aborted ? pair_evaluation{} : evaluate_pair(trial.times(), first);
    if (e.result == pair_result::sample) {
        record.send_interval = e.samples.back().send;
        record.receive_interval = e.samples.back().receive;
    } else {
        record.loss = loss_of<Family>(a, e.result, trial, k, s.timeout);
    }
    record.round_trips = round_trips(trial.times(), a.sent);
    return {std::move(record), std::move(e), a.aborted};
}

// A pair's -v lines on err: why it gave no sample (not where a stop cut it short), that its trial
// was aborted, that an interval was negative; then its record to on_pair, and -v's sample lines,
// numbered up to samples, the run's count with this pair's.
inline void say_pair(const run_settings& s, const judged_pair& j, int samples, const schedule_voice& voice) {
    const pair_record& r = j.record;
    if (s.verbose) {
        if (r.loss.lost() && r.loss.cause != loss_cause::stopped)
            voice.err << "pair " << r.pair << ": " << r.loss.text() << std::endl;
        if (j.aborted) voice.err << "measurement trial was aborted" << std::endl;
        if (j.evaluation.result == pair_result::negative)
            voice.err << "negative value of send/recv interval" << std::endl;
    }
    if (voice.on_pair) voice.on_pair(r);
    if (s.verbose && !s.json) {
        const std::vector<interval_sample>& x = j.evaluation.samples;
        const int before = samples - static_cast<int>(x.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            voice.out << sample_line(before + static_cast<int>(i) + 1, x[i]) << std::endl;
    }
}

// The pause after pair number pair of the run's planned (" of N"), with remaining packets to go:
// -v's line, the progress line's countdown. False where a stop ended it.
inline bool pause_after(const run_settings& s, int pair, const std::string& of, int remaining, int samples,
                        const schedule_voice& voice) {
    if (s.verbose && !s.json)
        voice.out << "sleeping " << s.pause << " sec... rest " << remaining << " packets" << std::endl;
    std::function<void(unsigned long)> countdown;
    if (voice.on_progress) {
        const std::string done = "pair " + std::to_string(pair) + of + " done, " + std::to_string(samples) +
                                 (samples == 1 ? " sample" : " samples") + "; next in ";
        countdown = [&voice, done](unsigned long ms) {
            voice.on_progress(done + std::to_string((ms + 999) / 1000) + " s");
        };
    }
    return pause_showing(static_cast<unsigned long>(std::lround(s.pause * 1000.0)), countdown);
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
    const schedule_voice voice{out, err, on_pair, on_progress};
    run_outcome result;
    const std::string of = " of " + std::to_string(planned_pairs(s.count));
    std::vector<unsigned char> message(static_cast<std::size_t>(s.length));
    socket->trial().expect_length(message.size());
    // On the wire the run's sequence numbers start at a random one; the JSON numbers the requests
    // of the run from 0 as before.
    const std::uint16_t origin = socket->first_sequence();
    std::uint16_t first = origin;
    for (int remaining = s.count, pair = 1; remaining >= 1 && !vexa::stop_requested(); ++pair) {
        const int k = remaining < 2 ? remaining : 2;
        const std::string waiting = on_progress ? "pair " + std::to_string(pair) + of + ": up to " +
                                                          seconds_text(s.timeout) + " s for the replies"
                                                : std::string();
        socket->begin_pair();
        const pair_attempt a = send_pair(s, socket, manager, message, first, k, on_progress, waiting);
        pair_record record;
        record.pair = pair;
        for (const std::uint16_t q : a.sent)
            record.sequences.push_back(static_cast<std::uint16_t>(q - origin));
        judged_pair j;
        if (a.dropped) {
            // The socket went with the drop: nothing of it is read again.
            j = dropped_pair(std::move(record), handler.receive_error());
            result.dropped = true;
        } else {
            j = judge_pair<Family>(s, socket->trial(), std::move(record), a, first, k);
            result.address = socket->reply_from().ipaddr();
            result.ignored = socket->trial().ignored();
        }
        result.add_pair(j.evaluation, j.record.loss);
        say_pair(s, j, result.samples(), voice);
        if (a.dropped) return result;
        socket->trial().reset();
        first = static_cast<std::uint16_t>(first + 2);
        remaining -= 2;
        if (remaining <= 0 || vexa::stop_requested()) break;
        if (!pause_after(s, pair, of, remaining, result.samples(), voice)) break;
    }
    return result;
}

} // namespace pairgap

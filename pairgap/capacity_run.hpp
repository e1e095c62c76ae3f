#pragma once

// The probes of a capacity run (-c): pairs and trains of requests the size of the route's MTU,
// sent back to back, until the verdict holds or the time is up.

#include "pairgap/capacity.hpp"
#include "pairgap/echo_message.hpp"
#include "pairgap/measure_handler.hpp"
#include "pairgap/measure_socket.hpp"
#include "pairgap/pair_loss.hpp"
#include "pairgap/pair_times.hpp"
#include "pairgap/schedule.hpp"
#include "pairgap/settings.hpp"
#include "vexa/net/sockmanager.hpp"
#include "vexa/net/stop.hpp"
#include "vexa/platform.hpp"
#include "vexa/text/formatter.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace pairgap {

namespace capacity_schedule {
constexpr double budget = 40;       // seconds of probing at most; a last wait may follow
constexpr double settled_after = 2; // seconds of probing before a verdict may end the run
constexpr int pairs_per_round = 8;  // pairs after each train
constexpr int train_bytes = 96000;  // a train: this much, in packets of the probe size
constexpr int train_min = 12, train_first_max = 64;
// Trains double while they end inside a burst or come back as fast as they left (a bucket larger
// than the train), up to this many bytes, and this many packets; half the buffers.
constexpr int train_budget = 1536000, train_max = 1024;
constexpr int silent_probes = 3; // probes in a row without any reply end the run
constexpr unsigned long pair_pause_ms = 5;
constexpr double refill_most = 1; // seconds: the longest pause after a train
// seconds: the most a longer train may queue on the way. A bucket behind a line at F passes
// burst * F / (F - R) whole: 256 kB at 100 Mbit/s behind 200 needs 512 kB, whose 384 kB before it
// queued 15.5 ms; a router's queue holds 50 ms and more.
constexpr double queue_most = 0.05;
constexpr int buffer_bytes = 4 << 20;
// A reply held in the receive buffer takes its datagram and the kernel's bookkeeping, this many
// times its bytes at most (a 1500-byte echo on a veth takes 2304).
constexpr int reply_memory = 2;
// A user other than root: at most this many requests in any second (one per 2 ms), and trains
// that leave room in it for a round's pairs.
constexpr int user_per_second = 500, user_train_max = 256;
} // namespace capacity_schedule

// The requests of the last second, to keep a user's run at one request per 2 ms over every second.
class request_window {
public:
    explicit request_window(int per_second) : per_second_(per_second) {}
    // Milliseconds to wait before count more requests may leave at now (seconds); 0: at once.
    unsigned long wait_ms(double now, int count) {
        if (per_second_ <= 0) return 0;
        while (!sent_.empty() && sent_.front().first <= now - 1) {
            in_ -= sent_.front().second;
            sent_.erase(sent_.begin());
        }
        if (in_ + count <= per_second_) return 0;
        // Until enough of the oldest have left the second behind.
        int freed = 0;
        for (const auto& s : sent_) {
            freed += s.second;
            if (in_ - freed + count <= per_second_)
                return static_cast<unsigned long>(std::ceil((s.first + 1 - now) * 1000));
        }
        return 1000;
    }
    void sent(double now, int count) {
        if (per_second_ <= 0) return;
        sent_.emplace_back(now, count);
        in_ += count;
    }

private:
    int per_second_;
    int in_ = 0;
    std::vector<std::pair<double, int>> sent_;
};

// The IP datagram size of the probes: the route's MTU, else what -l asked for (length is the
// whole message, header the IP header's bytes).
inline int probe_bytes(int route_mtu, int length, int header, std::size_t max_data) {
    const int largest = static_cast<int>(max_data) + 8 + header;
    if (route_mtu <= header + 8) return length + header;
    return std::min(route_mtu, largest);
}

// Why a pair of a capacity run gave no sample, as a schedule's pair says it; of cause none for a
// sample.
inline pair_loss probe_pair_loss(const capacity_probe& p, double timeout) {
    if (p.sent.size() < 2) return send_failed_loss(p.send_error);
    const int replies = static_cast<int>(std::count_if(p.received.begin(), p.received.end(), has_reply));
    if (replies < 2) return no_reply_loss(replies, 2, timeout);
    if (p.received[1] < p.received[0]) return lost(loss_cause::negative_interval);
    return pair_loss();
}

// Why a train gave no spacing: a send that failed, or fewer than two replies.
inline pair_loss train_loss(const capacity_probe& p, double timeout) {
    if (!p.send_error.empty()) return send_failed_loss(p.send_error);
    const int replies = static_cast<int>(std::count_if(p.received.begin(), p.received.end(), has_reply));
    if (replies < 2) return no_reply_loss(replies, static_cast<int>(p.sent.size()), timeout);
    return pair_loss();
}

// The probe as it ended, with what the report and the events say of it.
inline void judge_probe(capacity_probe& p, double timeout) {
    if (p.requests == 2) {
        p.loss = probe_pair_loss(p, timeout);
        return;
    }
    p.loss = train_loss(p, timeout);
    const detail::train_view t = detail::look_at_train(p);
    p.burst = t.burst;
    p.tail_interval = t.tail_gap;
    p.burst_bytes = t.burst_bytes;
}

// How long a probe waits for its replies, from what the path has shown: before any reply, twice
// the longest round trip seen (the first probe, a lone request, as long as -t says); once some
// came, until none came for twice the shortest.
struct reply_waits {
    double timeout = 10;              // -t: the first round trip's wait
    bool any = false;                 // a reply came
    double smallest = 0, largest = 0; // seconds
    double first() const { return any ? std::min(timeout, 0.05 + 2 * largest) : timeout; }
    double idle() const { return any ? std::min(timeout, 0.05 + 2 * smallest) : timeout; }
    void heard(double rtt) {
        // A local peer's reply can be stamped before the request's transmit stamp.
        rtt = std::max(rtt, 0.0);
        if (!any || rtt < smallest) smallest = rtt;
        if (!any || rtt > largest) largest = rtt;
        any = true;
    }
};

// A wait is cut into slices of this many seconds at most, so that the progress line moves.
constexpr double wait_slice = 0.25;

// Waits for the replies of the requests just sent: until all came, or none came for as long as
// waits allow. tick hears of each slice. false: the manager dropped the socket or a stop came.
template<int Family>
bool await_replies(basic_measure_socket<Family>* socket,
                   typename basic_measure_handler<Family>::manager_type& manager, const reply_waits& waits,
                   const std::function<void()>& tick) {
    double since = socket->now();
    int seen = 0;
    for (int slice = 0; slice < 1000000; ++slice) {
        const double left = (seen == 0 ? waits.first() : waits.idle()) - (socket->now() - since);
        if (left <= 0) break;
        manager.timeout(std::min(left, wait_slice));
        manager.start();
        if (manager.size() == 0 || vexa::stop_requested()) return false;
        if (socket->trial().complete() || socket->trial().state() == pair_trial::aborted) break;
        const int in = socket->trial().replies_in();
        if (in != seen) {
            seen = in;
            since = socket->now();
        }
        if (tick) tick();
    }
    return true;
}

// Sends one probe of count requests back to back and waits for its replies. false: the manager
// dropped the socket (a failed receive) or a stop came.
template<int Family>
bool send_probe(basic_measure_socket<Family>* socket,
                typename basic_measure_handler<Family>::manager_type& manager,
                std::vector<unsigned char>& message, std::uint16_t& next, int count, const reply_waits& waits,
                const std::function<void()>& tick, capacity_probe& probe) {
    using measure_socket = basic_measure_socket<Family>;
    const std::uint16_t identifier = socket->run_identifier();
    const std::uint16_t first = next;
    socket->begin_pair();
    probe.sent.clear();
    probe.received.clear();
    probe.left.clear();
    probe.send_error.clear();
    probe.requests = count;
    probe.began = socket->now();
    const unsigned long drops = socket->receive_drops();
    for (int i = 0; i < count; ++i) {
        const auto sequence = static_cast<std::uint16_t>(first + i);
        measure_socket::make_request(message.data(), message.size(), sequence, identifier);
        const auto sent = socket->send_request(message.data(), message.size());
        if (!sent.ok()) {
            probe.send_error = sent.error.text();
            break;
        }
        socket->record_send(sequence);
    }
    next = static_cast<std::uint16_t>(first + count);
    socket->trial().start_draining();
    if (!await_replies(socket, manager, waits, tick)) return false;
    probe.dropped = static_cast<int>(socket->receive_drops() - drops);
    for (int i = 0; i < count; ++i) {
        const auto t = socket->trial().times().find(static_cast<std::uint16_t>(first + i));
        if (t == socket->trial().times().end()) break;
        // The sender's own pace: a shaper of this host that spaces the requests is the path's
        // bottleneck, not the sender's limit, and the transmit stamps would show its pace.
        probe.sent.push_back(socket->handed_over(static_cast<std::uint16_t>(first + i)));
        probe.received.push_back(t->second.received);
        probe.left.push_back(t->second.sent);
    }
    socket->trial().reset();
    return true;
}

// Each probe as it ends, for the JSON's events: its number among the run's probes and among the
// pairs or the trains, each from 1.
using capacity_sink = std::function<void(const capacity_probe&, int probe, int of_its_kind)>;

// A probe's -v line: when it ended, what it was, and for a pair its times.
inline std::string probe_line(const capacity_probe& probe, double at, int number, int replies) {
    const int count = probe.requests;
    vexa::basic_formatter<char> line("%.3lf s: %s %d: %d of %d replies");
    line % at % (count == 2 ? "pair" : "train") % number % replies % count;
    std::string text = line.str();
    if (count == 2 && replies == 2) {
        vexa::basic_formatter<char> times(", send %.3lf ms recv %.3lf ms, delays %.3lf %.3lf ms");
        times % ((probe.sent[1] - probe.sent[0]) * 1000) % ((probe.received[1] - probe.received[0]) * 1000) %
                ((probe.received[0] - probe.began) * 1000) % ((probe.received[1] - probe.began) * 1000);
        text += times.str();
    }
    return text;
}

// The pause after a probe: after a train the bucket refills and the queues drain, twice as long
// as its replies took, or as long as its burst takes at the rate past it.
inline unsigned long pause_after(const capacity_probe& p) {
    using namespace capacity_schedule;
    if (p.sent.size() <= 2) return pair_pause_ms;
    double first = -1, last = -1;
    for (const double t : p.received)
        if (has_reply(t)) {
            if (first < 0) first = t;
            last = t;
        }
    if (first < 0 || last <= first) return pair_pause_ms;
    double pause = 2 * (last - first);
    const detail::train_view t = detail::look_at_train(p);
    if (t.burst && t.rate > 0) pause = std::max(pause, 8 * t.burst_bytes / t.rate);
    return static_cast<unsigned long>(std::lround(std::min(refill_most, pause) * 1000)) + pair_pause_ms;
}

// Why the train after this one would be longer: it could not show the rate (it came back at the
// sender's pace, ended inside a burst or too soon after it for its tail to say the rate well, a
// bucket about as large as the train, or in batches as long as itself, leaving too few whole
// ones), or it came whole at one pace while the path's queue has room for twice as much: a bucket
// behind a line only a little faster passes more than its burst at the line's pace (64 kB behind
// 200 Mbit/s passed 96 kB trains whole, 384 kB ones ran past it). A train the path slowed has
// told its rate; a longer one would only overflow the path's queue.
enum class train_growth { none, to_show, for_room };

inline train_growth growth_after(const capacity_probe& last) {
    using namespace capacity_schedule;
    const detail::train_view t = detail::look_at_train(last);
    const int tail = t.sent - t.lost_inside - t.lost_tail - t.head;
    if (t.sender_limited || t.few_batches || (t.burst && (t.tail_short || tail < t.head)))
        return train_growth::to_show;
    double built = 0; // the queue the train built up on the way, in seconds
    for (std::size_t i = last.sent.size(); i-- > 0 && built == 0;)
        if (i < last.received.size() && has_reply(last.received[i]) && has_reply(last.received[0]))
            built = (last.received[i] - last.sent[i]) - (last.received[0] - last.sent[0]);
    // Batches set their own pace, and few_batches their growth.
    const bool roomy =
            !t.burst && !t.batched && t.lost_inside == 0 && t.lost_tail == 0 && 2 * built <= queue_most;
    return roomy ? train_growth::for_room : train_growth::none;
}

// The next train's length: twice as long where it grows, within the budget.
inline int next_train(int train, const capacity_probe& last, int bytes, int most) {
    using namespace capacity_schedule;
    if (growth_after(last) == train_growth::none) return train;
    return std::max(train, std::min({train * 2, train_budget / bytes, most}));
}

// A capacity run as it goes: a round trip, then a train and a round of pairs, over and over;
// after each round the verdict so far. verbose lines about each probe go to err; on_progress
// hears of each probe as it goes and at least once a second while it waits.
template<int Family>
class capacity_prober {
public:
    using measure_socket = basic_measure_socket<Family>;
    using manager_type = typename basic_measure_handler<Family>::manager_type;

    capacity_prober(const run_settings& s, measure_socket* socket, manager_type& manager, bool verbose,
                    std::ostream& err, const capacity_sink& on_probe, const progress_sink& on_progress)
            : s_(s), socket_(socket), manager_(manager), verbose_(verbose), err_(err), on_probe_(on_probe),
              on_progress_(on_progress), window_(s.user_paced ? capacity_schedule::user_per_second : 0) {
        waits_.timeout = s.timeout;
        tick_ = [this]() { tick(); };
    }

    capacity_run run() {
        prepare();
        round_trip();
        capacity_verdict last;
        for (int round = 0; round < 100000 && !stopped_ && silent_ < capacity_schedule::silent_probes;
             ++round) {
            probe_round();
            run_.verdict = judge_capacity(run_.probes);
            run_.seconds = socket_->now() - began_;
            if (stopped_ || silent_ >= capacity_schedule::silent_probes ||
                run_.seconds >= capacity_schedule::budget)
                break;
            // A train grown for the path's room alone that lost replies overflowed a queue that load
            // keeps part full (50% UDP at 200 Mbit/s: trains of 256 lost replies, of 128 none, and
            // every later one lost): back to the length before it, and no longer ones. Trains grown
            // to outrun a burst keep growing past a short queue's losses: their tails say the rate.
            if (const detail::arrivals a = detail::arrivals_of(last_train());
                before_room_ > 0 && a.lost_inside + a.lost_tail > 0)
                most_ = train_ = before_room_;
            const int longer = next_train(train_, last_train(), run_.bytes, most_);
            const bool for_room = growth_after(last_train()) == train_growth::for_room;
            before_room_ = longer > train_ && for_room ? train_ : 0;
            if (longer == train_ && holds(last) && run_.seconds >= capacity_schedule::settled_after) break;
            train_ = longer;
            last = run_.verdict;
        }
        // Probes after a reply wait by the round trip seen, not -t: replies that stopped then (a
        // target that limits its replies to one a second) came to none of the last few probes.
        if (silent_ >= capacity_schedule::silent_probes && run_.verdict.status == capacity_status::unknown)
            run_.verdict.reason = waits_.any ? "the replies stopped: none came to the last " +
                                                       std::to_string(capacity_schedule::silent_probes) +
                                                       " probes"
                                             : no_reply_loss(0, 1, s_.timeout).text();
        return std::move(run_);
    }

private:
    // Probes of the route's MTU, buffers for the longest train, the first train's length.
    void prepare() {
        using namespace capacity_schedule;
        run_.bytes = probe_bytes(socket_->route_mtu(), s_.length, measure_socket::ip_header_length,
                                 Family == vexa::family_ipv6 ? max_data_length6 : max_data_length);
        message_.resize(static_cast<std::size_t>(run_.bytes - measure_socket::ip_header_length));
        socket_->widen_buffers(buffer_bytes);
        // A reply counts only as the echo of a request of this length.
        socket_->trial().expect_length(message_.size());
        most_ = std::min(s_.user_paced ? user_train_max : train_max,
                         std::max(train_min, train_budget / run_.bytes));
        // The replies of a train come while it is still being sent, and are read only after: where
        // the system's cap kept the buffer small, no longer trains than it holds.
        if (const int room = socket_->receive_buffer(); room > 0)
            most_ = std::min(most_, std::max(train_min, room / (reply_memory * run_.bytes)));
        train_ = std::min(most_, std::clamp(train_bytes / run_.bytes, train_min, train_first_max));
        // From the run's random first sequence number, as the schedule's pairs.
        next_ = socket_->first_sequence();
        began_ = socket_->now();
    }

    void tick() {
        if (!on_progress_) return;
        // Whole seconds gone, as the run's limit counts them.
        const long gone = static_cast<long>(socket_->now() - began_);
        on_progress_("capacity: " + doing_ + ", " + std::to_string(gone) + " s of at most " +
                     seconds_text(capacity_schedule::budget) + " s");
    }

    // One request alone first: its round trip bounds the waits of the probes after it.
    void round_trip() {
        for (int tries = 0; tries < capacity_schedule::silent_probes && !waits_.any && !stopped_; ++tries) {
            doing_ = "round trip";
            tick();
            capacity_probe ping;
            stopped_ = !send_probe(socket_, manager_, message_, next_, 1, waits_, tick_, ping);
            if (!ping.received.empty() && has_reply(ping.received[0]))
                waits_.heard(ping.received[0] - ping.sent[0]);
            silent_ = waits_.any ? 0 : silent_ + 1;
        }
    }

    // A train, then the round's pairs, each after the pause the one before it asks for.
    void probe_round() {
        for (int k = 0; k <= capacity_schedule::pairs_per_round && !stopped_; ++k) {
            const int count = k == 0 ? train_ : 2;
            if (!vexa::pause_unless_stopped(window_.wait_ms(socket_->now(), count))) {
                stopped_ = true;
                return;
            }
            window_.sent(socket_->now(), count);
            if (!probe(count)) {
                stopped_ = true;
                return;
            }
            if (silent_ >= capacity_schedule::silent_probes) return;
            stopped_ = !vexa::pause_unless_stopped(pause_after(run_.probes.back()));
        }
    }

    // Sends one probe of count requests and keeps it, judged. false: the run must stop.
    bool probe(int count) {
        capacity_probe p;
        p.bytes = run_.bytes;
        p.first = requests_;
        requests_ += count;
        doing_ = count == 2 ? "pair " + std::to_string(pairs_ + 1) : "train " + std::to_string(trains_ + 1);
        tick();
        if (!send_probe(socket_, manager_, message_, next_, count, waits_, tick_, p)) return false;
        int replies = 0;
        for (std::size_t i = 0; i < p.received.size(); ++i) {
            if (!has_reply(p.received[i])) continue;
            ++replies;
            waits_.heard(p.received[i] - p.sent[i]);
        }
        silent_ = replies == 0 ? silent_ + 1 : 0;
        if (verbose_)
            err_ << probe_line(p, socket_->now() - began_, static_cast<int>(run_.probes.size() + 1), replies)
                 << std::endl;
        judge_probe(p, s_.timeout);
        run_.probes.push_back(std::move(p));
        const int of_its_kind = count == 2 ? ++pairs_ : ++trains_;
        if (on_probe_) on_probe_(run_.probes.back(), static_cast<int>(run_.probes.size()), of_its_kind);
        return true;
    }

    const capacity_probe& last_train() const {
        for (auto p = run_.probes.rbegin(); p != run_.probes.rend(); ++p)
            if (p->requests > 2) return *p;
        return run_.probes.back();
    }

    // Two verdicts in a row alike, within the agreement's margin.
    bool holds(const capacity_verdict& last) const {
        const capacity_verdict& v = run_.verdict;
        return v.firm && last.firm && v.status == last.status &&
               std::fabs(v.bits_per_second - last.bits_per_second) <=
                       capacity_rules::agree * v.bits_per_second;
    }

    const run_settings& s_;
    measure_socket* socket_;
    manager_type& manager_;
    bool verbose_;
    std::ostream& err_;
    capacity_sink on_probe_;
    progress_sink on_progress_;
    request_window window_;
    reply_waits waits_;
    std::function<void()> tick_;
    capacity_run run_;
    std::vector<unsigned char> message_;
    std::uint16_t next_ = 0;
    int most_ = 0, train_ = 0;
    int before_room_ = 0; // where the next train is longer for the path's room alone, the length before
    double began_ = 0;
    std::string doing_;
    int silent_ = 0, requests_ = 0, pairs_ = 0, trains_ = 0;
    bool stopped_ = false;
};

template<int Family>
capacity_run run_capacity(const run_settings& s, basic_measure_socket<Family>* socket,
                          typename basic_measure_handler<Family>::manager_type& manager, bool verbose,
                          std::ostream& err, const capacity_sink& on_probe = capacity_sink(),
                          const progress_sink& on_progress = progress_sink()) {
    return capacity_prober<Family>(s, socket, manager, verbose, err, on_probe, on_progress).run();
}

} // namespace pairgap

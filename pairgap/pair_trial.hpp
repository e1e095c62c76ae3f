#pragma once

// One pair's trial: when each request left, which received datagram is the reply to which
// request, and whether the pair still counts.

#include "pairgap/echo_error.hpp"
#include "pairgap/echo_message.hpp"
#include "pairgap/pair_times.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace pairgap {

// What a datagram must carry to be about a request of this run. Another run on the host (a raw
// socket sees every run's replies) or another program has another identifier, or probes another
// address.
struct run_identity {
    bool has_ip_header = true;    // the raw socket's datagrams; the datagram socket's come without
    std::uint16_t identifier = 0; // of our requests, compared big-endian as parse_reply does
    std::uint32_t probed = 0;     // the probed address, network byte order
    // ICMPv6 instead: replies of type 129, errors of types 1 to 4, never an IP header in front,
    // the probed address as its 16 bytes.
    bool icmpv6 = false;
    std::array<std::uint8_t, 16> probed6{};
    // The length of our requests, the whole ICMP message: a reply of another length is none.
    std::size_t message_length = 0;
};

// The datagrams that carried our identifier and the sequence number of a request of the pair,
// yet were not its echo, by what was wrong: counted over the run, and otherwise ignored.
struct ignored_counts {
    long length = 0;   // a reply longer or shorter than the request
    long data = 0;     // a reply whose data is not the request's
    long checksum = 0; // a reply whose checksum does not verify
    long error = 0;    // an error whose quote is not of the request we sent, or about a request
                       // whose reply had come
    long total() const { return length + data + checksum + error; }
};

using ipv6_address = std::array<std::uint8_t, 16>;

// What became of one received datagram.
enum class datagram_result {
    ignored,   // about no request of this pair (another run's, late from an earlier pair, stamped
               // before the pair began): left alone
    recorded,  // the first reply of an entry
    duplicate, // a further reply of an entry: counted, the entry keeps the first reply's time
    error      // an ICMP error about a request of this pair: the trial is aborted
};

// The table and state of the current pair, with times given by the caller: no socket, no clock.
class pair_trial {
public:
    enum trial_state { aborted = 0, ready = 1, sending = 2, draining = 3 };

    trial_state state() const { return state_; }
    // The run has begun: the requests of a pair may leave.
    void start_sending() { state_ = sending; }
    // The pair's last request has left: the wait for its replies begins.
    void start_draining() { state_ = draining; }
    // The pair gives no sample: a receive failed, or the wait ended without every reply.
    void abort_pair() { state_ = aborted; }
    // Ends the wait once every reply came: true where this call ended it.
    bool end_wait_if_complete() {
        if (state_ != draining || !complete()) return false;
        state_ = ready;
        return true;
    }

    void identify(const run_identity& identity) { identity_ = identity; }
    // The length of the requests the run sends, the whole ICMP message.
    void expect_length(std::size_t length) { identity_.message_length = length; }
    const run_identity& identity() const { return identity_; }

    // The time before the first request of a pair leaves: a reply stamped earlier cannot answer
    // one of its requests.
    void begin_pair(double t) { pair_begin_ = t; }

    // The first send time of a sequence number stays.
    void record_send(std::uint16_t sequence, double t) {
        times_.emplace(sequence, request_times{t, no_reply});
    }

    // The time a request left by the kernel's transmit stamp, in place of the one recorded. A
    // stamp from before the pair began (a request of an earlier pair), or after the reply came,
    // is no send time of this entry.
    void record_sent_at(std::uint16_t sequence, double t) {
        const auto found = times_.find(sequence);
        if (found == times_.end() || t < pair_begin_) return;
        if (has_reply(found->second.received) && t > found->second.received) return;
        found->second.sent = t;
    }

    // Records a reply; the first reply's time stays, as a copy made on the way comes later.
    bool record_recv(std::uint16_t sequence, double t) {
        const auto found = times_.find(sequence);
        if (found == times_.end()) return false;
        if (!has_reply(found->second.received)) found->second.received = t;
        ++reply_count_;
        return true;
    }

    // Replies recorded since the table was emptied; duplicates count again.
    int reply_count() const { return reply_count_; }

    // Every entry of the table has its reply.
    bool complete() const {
        return std::all_of(times_.begin(), times_.end(),
                           [](const time_table::value_type& e) { return has_reply(e.second.received); });
    }

    // The entries that have their reply.
    int replies_in() const {
        return static_cast<int>(
                std::count_if(times_.begin(), times_.end(),
                              [](const time_table::value_type& e) { return has_reply(e.second.received); }));
    }

    // Matches one datagram from sender (network byte order) received at t: an echo reply from the
    // probed address, or from the raw socket an ICMP error from anywhere that quotes a request of
    // this pair.
    datagram_result match(const unsigned char* data, std::size_t length, std::uint32_t sender, double t) {
        std::uint16_t sequence = 0;
        if (parse_reply(data, length, identity_.has_ip_header, identity_.identifier, sequence)) {
            const std::size_t offset = identity_.has_ip_header ? std::size_t{4} * (data[0] & 0x0fu) : 0;
            return match_reply(sequence, sender == identity_.probed, t, data + offset, length - offset, true);
        }
        echo_error e;
        if (identity_.has_ip_header && parse_error(data, length, identity_.probed, identity_.identifier, e))
            return take_error(e, sender, t);
        return datagram_result::ignored;
    }

    // The same over ICMPv6, from sender (its 16 bytes). Only the raw socket gets error messages;
    // the datagram socket's replies never parse as one.
    datagram_result match(const unsigned char* data, std::size_t length, const ipv6_address& sender,
                          double t) {
        std::uint16_t sequence = 0;
        if (parse_reply6(data, length, identity_.identifier, sequence))
            return match_reply(sequence, sender == identity_.probed6, t, data, length, false);
        echo_error e;
        if (parse_error6(data, length, identity_.probed6.data(), identity_.identifier, e))
            return take_error(e, sender, t);
        return datagram_result::ignored;
    }

    // An ICMP error from router about one of our requests, as parse_error or the datagram
    // socket's error queue tells it.
    datagram_result take_error(const echo_error& e, std::uint32_t router, double t) {
        const datagram_result r = abort_on(e, t);
        if (r == datagram_result::error) error_from_ = router;
        return r;
    }

    datagram_result take_error(const echo_error& e, const ipv6_address& router, double t) {
        const datagram_result r = abort_on(e, t);
        if (r == datagram_result::error) error_from6_ = router;
        return r;
    }

    // The last error that aborted this pair, and who sent it (network byte order).
    bool has_error() const { return has_error_; }
    const echo_error& error() const { return error_; }
    std::uint32_t error_from() const { return error_from_; }
    const ipv6_address& error_from6() const { return error_from6_; }

    // What was ignored so far in the run, by cause.
    const ignored_counts& ignored() const { return ignored_; }

    // The pair's requests by sequence number: when each left, and when its reply came.
    const time_table& times() const { return times_; }

    // Empties the table for the next pair.
    void reset() {
        times_.clear();
        reply_count_ = 0;
        state_ = ready;
        has_error_ = false;
    }

private:
    // m: the ICMP message alone; sum: whether its checksum is ours to verify.
    datagram_result match_reply(std::uint16_t sequence, bool from_probed, double t, const unsigned char* m,
                                std::size_t length, bool sum) {
        if (!from_probed || t < pair_begin_) return datagram_result::ignored;
        const auto found = times_.find(sequence);
        if (found == times_.end()) return datagram_result::ignored;
        switch (check_echo(m, length, identity_.message_length, sum)) {
        case echo_fault::none:
            break;
        case echo_fault::length:
            ++ignored_.length;
            return datagram_result::ignored;
        case echo_fault::data:
            ++ignored_.data;
            return datagram_result::ignored;
        case echo_fault::checksum:
            ++ignored_.checksum;
            return datagram_result::ignored;
        }
        const bool first = !has_reply(found->second.received);
        record_recv(sequence, t);
        return first ? datagram_result::recorded : datagram_result::duplicate;
    }

    // An error counts only about a request still without its reply (a reply proves the request
    // got through), and from the raw socket only when it quotes that request as we sent it: from
    // this host, with its checksum and its data. A host that cannot see our requests cannot
    // forge that quote for a random identifier and sequence number.
    datagram_result abort_on(const echo_error& e, double t) {
        const auto found = times_.find(e.sequence);
        if (t < pair_begin_ || found == times_.end()) return datagram_result::ignored;
        const bool forged = e.quote_read && (e.quoted_source != e.sent_to || !e.quoted_data_intact ||
                                             e.quoted_checksum != quoted_checksum_of(e));
        if (has_reply(found->second.received) || forged) {
            ++ignored_.error;
            return datagram_result::ignored;
        }
        state_ = aborted;
        error_ = e;
        has_error_ = true;
        return datagram_result::error;
    }

    // The checksum our request carried, as the error's quote must show it.
    std::uint16_t quoted_checksum_of(const echo_error& e) const {
        if (e.quoted_ipv6)
            return request_checksum6(identity_.message_length, e.sequence, identity_.identifier,
                                     e.quoted_source6.data(), identity_.probed6.data());
        return request_checksum(identity_.message_length, e.sequence, identity_.identifier);
    }

    time_table times_;
    int reply_count_ = 0;
    trial_state state_ = ready;
    run_identity identity_;
    ignored_counts ignored_;
    double pair_begin_ = 0;
    echo_error error_;
    std::uint32_t error_from_ = 0;
    ipv6_address error_from6_{};
    bool has_error_ = false;
};

} // namespace pairgap

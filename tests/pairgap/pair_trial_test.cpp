// ctest label: unit
#include "pairgap/pair_trial.hpp"

#include "pairgap/datagrams.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <vector>

namespace {

using pairgap::datagram_result;
using pairgap::pair_trial;
using vexa_test::bytes;
using vexa_test::cut;
using vexa_test::datagram;
using vexa_test::error_datagram;
using vexa_test::hex;

// Feeds hand-built datagrams to a pair_trial, without a socket, and checks which of them count as
// replies, which end the pair and which are left alone. The fixture sets the run's identity and
// starts a pair at 10.0 s; a test then records the sends of requests 6 and 7 before feeding
// anything, since a reply is matched against the requests in the table. The times recorded there
// are what evaluate_pair later turns into a sample.
const std::uint16_t ours = 0x1234;
const std::array<unsigned char, 4> probed{10, 201, 0, 2};
const std::array<unsigned char, 4> elsewhere{10, 201, 0, 3};
const std::array<unsigned char, 4> router{10, 99, 0, 1};

// The four bytes are copied as they lie in memory, which leaves the value in network byte order on
// any host.
std::uint32_t address(const std::array<unsigned char, 4>& a) {
    std::uint32_t v = 0;
    std::memcpy(&v, a.data(), sizeof v);
    return v;
}

// A pair's table and trial state as datagrams are fed to it the way a raw socket hands them over:
// IPv4 header first. The pair's requests are 6 and 7, the run's identifier 0x1234.
class trial : public ::testing::Test {
protected:
    // The message length of 1458 is the 8-byte ICMP header plus the 1450 data bytes of the replies
    // below; a reply of another length is not taken. The start at 10.0 is the limit for stamps:
    // anything earlier belongs to an earlier pair.
    void SetUp() override {
        pairgap::run_identity id;
        id.has_ip_header = true;
        id.identifier = ours;
        id.probed = address(probed);
        id.message_length = 1458;
        trial_.identify(id);
        trial_.begin_pair(10.0);
    }

    datagram_result feed(const bytes& d, double t, const std::array<unsigned char, 4>& from = probed) {
        return trial_.match(d.data(), d.size(), address(from), t);
    }
    double recv_time(std::uint16_t sequence) const { return trial_.times().at(sequence).received; }
    void send_pair() {
        trial_.record_send(6, 10.001);
        trial_.record_send(7, 10.002);
    }

    pair_trial trial_;
};

// Byte at of d set to v: outer IPv4 header (20) and error header (8) lead to the quoted IPv4
// header, whose 20 bytes lead to the quoted ICMP type at 48.
bytes with_byte(bytes d, std::size_t at, unsigned char v) {
    // at() throws when the offset lies past the end, so a wrong offset fails loudly.
    d.at(at) = v;
    return d;
}

// Whole echoes of the two requests, used as they are or as the starting point for damaged ones.
const bytes reply6 = datagram(5, 0, 0, ours, 6, 1450);
const bytes reply7 = datagram(5, 0, 0, ours, 7, 1450);

TEST_F(trial, entries_start_without_reply_and_fill_in_order) {
    send_pair();
    EXPECT_TRUE(std::isnan(recv_time(6)));
    EXPECT_TRUE(std::isnan(recv_time(7)));
    EXPECT_FALSE(trial_.complete());
    EXPECT_EQ(feed(reply6, 10.010), datagram_result::recorded);
    EXPECT_FALSE(trial_.complete());
    EXPECT_EQ(trial_.replies_in(), 1);
    EXPECT_EQ(feed(reply7, 10.0112), datagram_result::recorded);
    EXPECT_TRUE(trial_.complete());
    EXPECT_EQ(trial_.replies_in(), 2);
    EXPECT_EQ(trial_.state(), pair_trial::ready);
    const pairgap::pair_evaluation e = pairgap::evaluate_pair(trial_.times(), 6);
    ASSERT_EQ(e.result, pairgap::pair_result::sample);
    ASSERT_EQ(e.samples.size(), 1u);
    EXPECT_NEAR(e.samples[0].send, 0.0010, 1e-12);
    EXPECT_NEAR(e.samples[0].receive, 0.0012, 1e-12);
}

// The handler ends a wait on the reply that completes the pair, and only in the wait after the
// pair's last request: a reply that comes while the pair is still being sent ends nothing.
TEST_F(trial, the_wait_ends_on_the_last_reply_only_while_draining) {
    trial_.start_sending();
    send_pair();
    EXPECT_EQ(feed(reply6, 10.010), datagram_result::recorded);
    EXPECT_EQ(feed(reply7, 10.011), datagram_result::recorded);
    EXPECT_FALSE(trial_.end_wait_if_complete());
    EXPECT_EQ(trial_.state(), pair_trial::sending);
    trial_.reset();
    trial_.start_draining();
    send_pair();
    EXPECT_EQ(feed(reply6, 10.010), datagram_result::recorded);
    EXPECT_FALSE(trial_.end_wait_if_complete());
    EXPECT_EQ(trial_.state(), pair_trial::draining);
    EXPECT_EQ(feed(reply7, 10.011), datagram_result::recorded);
    EXPECT_TRUE(trial_.end_wait_if_complete());
    EXPECT_EQ(trial_.state(), pair_trial::ready);
}

TEST_F(trial, first_send_time_stays) {
    trial_.record_send(0, 10.001);
    trial_.record_send(0, 10.500);
    EXPECT_EQ(trial_.times().size(), 1u);
    EXPECT_DOUBLE_EQ(trial_.times().at(0).sent, 10.001);
}

// The kernel's transmit stamp of a request replaces the clock reading after its send, unless it
// cannot be that request's: from before the pair began (an earlier pair's request), after its
// reply, or of a sequence the pair did not send.
TEST_F(trial, a_transmit_stamp_becomes_the_send_time_where_it_can_be_one) {
    struct row {
        const char* why;
        std::uint16_t sequence;
        double stamp;
        double send_time; // of request 6 afterwards
    };
    const row rows[] = {
            {"a stamp after the clock reading", 6, 10.0015, 10.0015},
            {"a stamp before it (the reading came late)", 6, 10.0005, 10.0005},
            {"before the pair began", 6, 9.9, 10.001},
            {"after the reply", 6, 10.6, 10.001},
            {"another sequence", 8, 10.0015, 10.001},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        trial_.reset();
        send_pair();
        ASSERT_TRUE(trial_.record_recv(6, 10.5));
        trial_.record_sent_at(r.sequence, r.stamp);
        EXPECT_DOUBLE_EQ(trial_.times().at(6).sent, r.send_time);
        EXPECT_DOUBLE_EQ(trial_.times().at(7).sent, 10.002);
        EXPECT_EQ(trial_.times().count(8), 0u);
    }
}

// The last member points to the counter in ignored_counts expected to go up. It stays null in rows
// where the datagram has nothing to do with the pair's requests, and then no counter may move.
struct foreign_case {
    const char* why;
    bytes datagram;
    std::array<unsigned char, 4> from;
    // Where it is about a request of the pair: the cause it is counted under.
    long pairgap::ignored_counts::*counted = nullptr;
};

using counts = pairgap::ignored_counts;

// Flipping a bit changes the byte whatever it held, while writing a fixed value might not. An
// altered data byte upsets the checksum as well, yet its row expects the data counter alone.
bytes flipped(bytes d, std::size_t at) {
    d.at(at) ^= 0x01;
    return d;
}

void PrintTo(const foreign_case& c, std::ostream* os) {
    *os << c.why;
}

// None of these is about a request of this pair: each is left alone, counts for nothing, and
// leaves the trial as it was.
const foreign_case foreign_cases[] = {
        {"an echo request", datagram(5, 8, 0, ours, 6, 1450), probed},
        {"another run's reply: identifier 0", datagram(5, 0, 0, 0, 6, 1450), probed},
        {"another run's reply: another identifier", datagram(5, 0, 0, 77, 7), probed},
        {"our reply, but from another host", reply6, elsewhere},
        {"our reply to a request of an earlier pair", datagram(5, 0, 0, ours, 4, 1450), probed},
        {"our reply to a request not sent yet", datagram(5, 0, 0, ours, 8, 1450), probed},
        {"a reply cut before its sequence number", cut(reply7, 27), probed},
        {"nothing", bytes(), probed},
        {"an error quoting another run's request", error_datagram(3, 1, probed, 0, 6), router},
        {"an error quoting a request to another host", error_datagram(3, 1, elsewhere, ours, 6), router},
        {"an error quoting a request of an earlier pair", error_datagram(11, 0, probed, ours, 5), router},
        {"an error quoting a UDP datagram", error_datagram(3, 3, probed, ours, 6, 8, 17), router},
        {"an error quoting less than 8 bytes", error_datagram(3, 1, probed, ours, 6, 7), router},
        {"an error quoting no ICMP at all", error_datagram(3, 1, probed, ours, 6, 0), router},
        {"a redirect quoting our request", error_datagram(5, 1, probed, ours, 6), router},
        {"an error quoting an echo reply", with_byte(error_datagram(3, 1, probed, ours, 6), 48, 0), router},
        // Our identifier and sequence number, but not the echo of the request: a forger's work.
        {"our reply cut to its 8-byte header", cut(reply6, 28), probed, &counts::length},
        {"our reply a byte longer than the request", datagram(5, 0, 0, ours, 6, 1451), probed,
         &counts::length},
        {"our reply with a byte of its data altered", flipped(reply7, 20 + 8 + 700), probed, &counts::data},
        {"our reply with a wrong checksum", flipped(reply6, 23), probed, &counts::checksum},
        {"an error quoting our request with another checksum",
         flipped(error_datagram(3, 1, probed, ours, 6), 20 + 8 + 20 + 3), router, &counts::error},
        {"an error quoting our request as sent from another host",
         flipped(error_datagram(3, 1, probed, ours, 7), 20 + 8 + 12), router, &counts::error},
        {"an error quoting our request with altered data",
         flipped(error_datagram(11, 0, probed, ours, 6, 64), 20 + 8 + 20 + 30), router, &counts::error},
};

class foreign : public trial, public ::testing::WithParamInterface<foreign_case> {};

TEST_P(foreign, neither_counts_nor_aborts) {
    const foreign_case& c = GetParam();
    trial_.start_draining();
    send_pair();
    EXPECT_EQ(feed(c.datagram, 10.003, c.from), datagram_result::ignored)
            << hex(cut(c.datagram, std::min<std::size_t>(c.datagram.size(), 56)));
    EXPECT_EQ(trial_.replies_in(), 0);
    EXPECT_EQ(trial_.state(), pair_trial::draining);
    EXPECT_FALSE(trial_.has_error());
    EXPECT_TRUE(std::isnan(recv_time(6)));
    EXPECT_TRUE(std::isnan(recv_time(7)));
    EXPECT_EQ(trial_.ignored().total(), c.counted == nullptr ? 0 : 1);
    if (c.counted != nullptr) {
        EXPECT_EQ(trial_.ignored().*c.counted, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(pairgap, foreign, ::testing::ValuesIn(foreign_cases));

// A reply proves its request got through: an error about that request is no reason to end the
// pair. One about the other request, still waiting, is.
TEST_F(trial, an_error_about_an_answered_request_is_ignored) {
    trial_.start_draining();
    send_pair();
    EXPECT_EQ(feed(reply6, 10.010), datagram_result::recorded);
    EXPECT_EQ(feed(error_datagram(3, 1, probed, ours, 6), 10.011, router), datagram_result::ignored);
    EXPECT_EQ(trial_.ignored().error, 1);
    EXPECT_EQ(trial_.state(), pair_trial::draining);
    EXPECT_EQ(feed(error_datagram(3, 1, probed, ours, 7), 10.012, router), datagram_result::error);
    EXPECT_EQ(trial_.state(), pair_trial::aborted);
}

TEST_F(trial, replies_out_of_order_give_a_negative_interval) {
    send_pair();
    EXPECT_EQ(feed(reply7, 10.010), datagram_result::recorded);
    EXPECT_EQ(feed(reply6, 10.011), datagram_result::recorded);
    EXPECT_TRUE(trial_.complete());
    const pairgap::pair_evaluation e = pairgap::evaluate_pair(trial_.times(), 6);
    EXPECT_EQ(e.result, pairgap::pair_result::negative);
    EXPECT_TRUE(e.samples.empty());
}

// A copy made on the way comes after the original: the first time is the reply's.
TEST_F(trial, a_duplicate_counts_again_and_keeps_the_first_time) {
    send_pair();
    EXPECT_EQ(feed(reply6, 10.010), datagram_result::recorded);
    EXPECT_EQ(feed(reply6, 10.0105), datagram_result::duplicate);
    EXPECT_EQ(trial_.replies_in(), 1);
    EXPECT_FALSE(trial_.complete());
    EXPECT_DOUBLE_EQ(recv_time(6), 10.010);
    EXPECT_EQ(feed(reply7, 10.0112), datagram_result::recorded);
    EXPECT_EQ(feed(reply7, 10.0117), datagram_result::duplicate);
    EXPECT_TRUE(trial_.complete());
    EXPECT_EQ(trial_.replies_in(), 2);
    EXPECT_EQ(trial_.reply_count(), 4);
    const pairgap::pair_evaluation e = pairgap::evaluate_pair(trial_.times(), 6);
    ASSERT_EQ(e.result, pairgap::pair_result::sample);
    EXPECT_NEAR(e.samples.at(0).receive, 0.0012, 1e-12);
    trial_.reset();
    EXPECT_EQ(trial_.reply_count(), 0);
}

TEST_F(trial, a_late_reply_of_an_earlier_pair_is_ignored_by_its_stamp) {
    // Stamped during the pause, before this pair's first request left.
    send_pair();
    EXPECT_EQ(feed(reply6, 9.5), datagram_result::ignored);
    EXPECT_EQ(feed(error_datagram(3, 1, probed, ours, 7), 9.6, router), datagram_result::ignored);
    EXPECT_EQ(trial_.replies_in(), 0);
    EXPECT_EQ(trial_.state(), pair_trial::ready);
    EXPECT_FALSE(trial_.has_error());
    EXPECT_TRUE(std::isnan(recv_time(6)));
}

// What the trial should report after the error: the router's ICMP type and code, and the sequence
// number of the quoted request, which says which of the two failed.
struct error_case {
    const char* why;
    bytes datagram;
    std::uint8_t type, code;
    std::uint16_t sequence;
};

void PrintTo(const error_case& c, std::ostream* os) {
    *os << c.why;
}

// The rows vary type, code, the request quoted and how much of it is quoted: the third quotes 64
// bytes.
const error_case error_cases[] = {
        {"net unreachable about the first request", error_datagram(3, 0, probed, ours, 6), 3, 0, 6},
        {"host unreachable about the second", error_datagram(3, 1, probed, ours, 7), 3, 1, 7},
        {"administratively prohibited, quoting the whole request", error_datagram(3, 13, probed, ours, 6, 64),
         3, 13, 6},
        {"time exceeded in transit", error_datagram(11, 0, probed, ours, 7), 11, 0, 7},
        {"parameter problem", error_datagram(12, 0, probed, ours, 6), 12, 0, 6},
};

class router_error : public trial, public ::testing::WithParamInterface<error_case> {};

TEST_P(router_error, about_a_request_of_the_pair_aborts_it) {
    const error_case& c = GetParam();
    trial_.start_sending();
    send_pair();
    EXPECT_EQ(feed(c.datagram, 10.003, router), datagram_result::error) << hex(c.datagram);
    EXPECT_EQ(trial_.state(), pair_trial::aborted);
    ASSERT_TRUE(trial_.has_error());
    EXPECT_EQ(trial_.error().type, c.type);
    EXPECT_EQ(trial_.error().code, c.code);
    EXPECT_EQ(trial_.error().sequence, c.sequence);
    EXPECT_EQ(trial_.error_from(), address(router));
    EXPECT_EQ(trial_.replies_in(), 0);
    trial_.reset();
    EXPECT_FALSE(trial_.has_error());
    EXPECT_TRUE(trial_.times().empty());
    EXPECT_EQ(trial_.state(), pair_trial::ready);
}

INSTANTIATE_TEST_SUITE_P(pairgap, router_error, ::testing::ValuesIn(error_cases));

const vexa_test::address6 source6{0xfd, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const vexa_test::address6 probed6{0xfd, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const pairgap::ipv6_address router6{0xfd, 0, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// Offsets in an ICMPv6 error: its own 8 bytes, the quoted IPv6 header (source at 8, 16 bytes on),
// then the quoted request, whose checksum is at 50 and data from 56.
bytes flipped6(bytes d, std::size_t at) {
    d.at(at) ^= 0x01;
    return d;
}

struct error6_case {
    const char* why;
    bytes datagram;
    bool ends_pair; // else ignored, and counted as an error not quoting the request as sent
};

void PrintTo(const error6_case& c, std::ostream* os) {
    *os << c.why;
}

using vexa_test::error_datagram6;

const error6_case error6_cases[] = {
        {"unreachable, quoting as much as fits", error_datagram6(1, 0, source6, probed6, ours, 6), true},
        {"time exceeded, quoting the request's header alone",
         error_datagram6(3, 0, source6, probed6, ours, 7, 8), true},
        {"packet too big, quoting 64 bytes", error_datagram6(2, 0, source6, probed6, ours, 6, 64), true},
        // Our identifier and sequence number, but not the request as it went: a forger's.
        {"the quoted checksum changed", flipped6(error_datagram6(1, 0, source6, probed6, ours, 6), 51),
         false},
        {"a byte of the quoted data changed",
         flipped6(error_datagram6(1, 0, source6, probed6, ours, 6), 56 + 700), false},
        {"the last quoted byte changed",
         flipped6(error_datagram6(3, 0, source6, probed6, ours, 7, 64), 48 + 63), false},
        {"quoted as sent from another address",
         flipped6(error_datagram6(1, 0, source6, probed6, ours, 6), 8 + 15), false},
};

class router_error6 : public ::testing::TestWithParam<error6_case> {};

// Over ICMPv6 as over IPv4, an error ends the pair only when its quote is of the request as sent:
// its data, and the checksum the kernel summed over the quoted addresses.
TEST_P(router_error6, ends_the_pair_only_quoting_the_request_as_sent) {
    const error6_case& c = GetParam();
    pair_trial t;
    pairgap::run_identity id;
    id.icmpv6 = true;
    id.identifier = ours;
    std::copy(probed6.begin(), probed6.end(), id.probed6.begin());
    id.message_length = 1458;
    t.identify(id);
    t.begin_pair(10.0);
    t.start_sending();
    t.record_send(6, 10.001);
    t.record_send(7, 10.002);
    const datagram_result r = t.match(c.datagram.data(), c.datagram.size(), router6, 10.003);
    if (c.ends_pair) {
        EXPECT_EQ(r, datagram_result::error) << hex(cut(c.datagram, 64));
        EXPECT_EQ(t.state(), pair_trial::aborted);
        EXPECT_EQ(t.error_from6(), router6);
    } else {
        EXPECT_EQ(r, datagram_result::ignored) << hex(cut(c.datagram, 64));
        EXPECT_EQ(t.state(), pair_trial::sending);
        EXPECT_FALSE(t.has_error());
        EXPECT_EQ(t.ignored().error, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(pairgap, router_error6, ::testing::ValuesIn(error6_cases));

// The datagram socket: no IPv4 header, and errors only through its error queue.
TEST_F(trial, datagram_socket_takes_errors_from_its_queue_only) {
    pairgap::run_identity id = trial_.identity();
    id.has_ip_header = false;
    trial_.identify(id);
    send_pair();
    const bytes error = error_datagram(3, 1, probed, ours, 6);
    EXPECT_EQ(feed(bytes(error.begin() + 20, error.end()), 10.003, router), datagram_result::ignored);
    EXPECT_EQ(feed(datagram(0, 0, 0, ours, 6, 1450), 10.004), datagram_result::recorded);
    pairgap::echo_error e;
    e.type = 3;
    e.code = 1;
    e.sequence = 9;
    EXPECT_EQ(trial_.take_error(e, address(router), 10.005), datagram_result::ignored);
    e.sequence = 7;
    EXPECT_EQ(trial_.take_error(e, address(router), 10.005), datagram_result::error);
    EXPECT_EQ(trial_.state(), pair_trial::aborted);
    EXPECT_EQ(trial_.error_from(), address(router));
}

} // namespace

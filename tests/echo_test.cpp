/*
 * Checks ICMP echo measurement from the bytes of a request up to the interval between two replies.
 * Messages built by request and datagram go first through the pure functions, with tables of cases
 * for parse_reply and evaluate_pair. The trial fixture then feeds the same kind of bytes to a
 * measure_socket with invented arrival times, so its time table, reply count and state can be
 * checked without waiting. The last two tests exchange real echoes over loopback, one on a raw
 * socket and one on a datagram socket. Both socket kinds are opened inside a private network
 * namespace, which has to be entered before the socket is made.
 */
#include "pairgap/measure_socket.hpp"
#include "support/inside_netns.hpp"
#include "support/process.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <sys/select.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;
using vexa::icmp::datagram_result;
using vexa::icmp::measure_socket;

// Gives two upper-case digits per byte with a space between bytes, so a mismatch prints as a
// readable dump; an empty vector gives an empty string.
std::string hex(const bytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        if (!s.empty()) s += ' ';
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Builds a whole echo request: 8 header bytes and then the data, so request(56, s) is 64 bytes
// long. The 0xEE fill makes any byte that make_request leaves unwritten show up in the
// comparisons.
bytes request(std::size_t data_length, std::uint16_t sequence) {
    bytes m(data_length + 8, 0xEE);
    vexa::icmp::make_request(m.data(), m.size(), sequence);
    return m;
}

// The one's-complement sum of 16-bit words read in the machine's order (RFC 1071 4.1), an odd
// byte padded with zero: 0xFFFF over a message whose checksum is right.
std::uint16_t ones_complement_sum(const bytes& m) {
    // 32 bits hold the carries of up to 65537 words of 0xFFFF, more than an IP datagram can
    // contain, so folding can wait until the end.
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < m.size(); i += 2) {
        std::uint16_t w;
        std::memcpy(&w, &m[i], 2);
        sum += w;
    }
    if (i < m.size()) {
        // The odd byte comes first in memory and the zero second, so the pad sits where a next
        // byte would have been, whatever the machine's byte order.
        unsigned char last[2] = {m[i], 0};
        std::uint16_t w;
        std::memcpy(&w, last, 2);
        sum += w;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // Folding adds the carries above bit 15 back in until none are left. For 08 00 F7 FF on a
    // little-endian machine, 0x0008 + 0xFFF7 is 0xFFFF at once.
    return static_cast<std::uint16_t>(sum);
}

// With sequence 0 the one nonzero word is 08 00, and the complement of 0x0800 is 0xF7FF. Sequence
// 1 is stored as 01 00, which adds 0x0100: the complement of 0x0900 is 0xF6FF.
TEST(make_request, header_only_requests_byte_for_byte) {
    EXPECT_EQ(hex(request(0, 0)), "08 00 F7 FF 00 00 00 00");
    EXPECT_EQ(hex(request(0, 1)), "08 00 F6 FF 00 00 01 00");
}

// Three data bytes make the message 11 bytes long, so the checksum also has to cover an odd last
// byte. Bytes 2 and 3 are left out of the text comparison and are covered by the sum instead.
TEST(make_request, sequence_least_significant_byte_first_and_data_of_a) {
    const bytes m = request(3, 0x0102);
    ASSERT_EQ(m.size(), 11u);
    EXPECT_EQ(hex(bytes(m.begin(), m.begin() + 2)), "08 00");
    EXPECT_EQ(hex(bytes(m.begin() + 4, m.end())), "00 00 02 01 61 61 61");
    EXPECT_EQ(ones_complement_sum(m), 0xFFFF);
}

// Every length from 0 to 1600 covers odd and even sizes; the few large ones let many carries pile
// up before they are folded.
TEST(make_request, checksum_verifies_over_many_lengths) {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 1600; ++n) lengths.push_back(n);
    lengths.insert(lengths.end(), {4095, 4096, 9000, 65506, vexa::icmp::max_data_length});
    for (std::size_t n : lengths) {
        for (std::uint16_t sequence : {0, 1, 0x8000, 0xFFFF}) {
            SCOPED_TRACE("data length " + std::to_string(n) + " sequence " + std::to_string(sequence));
            const bytes m = request(n, sequence);
            ASSERT_EQ(ones_complement_sum(m), 0xFFFF);
            // Summing a message together with its own correct checksum gives 0xFFFF, whose
            // complement is 0. This ties internet_checksum to the independent sum above.
            ASSERT_EQ(vexa::icmp::internet_checksum(m.data(), m.size()), 0);
            for (std::size_t k = 8; k < m.size(); ++k) ASSERT_EQ(m[k], 0x61);
        }
    }
}

// An IPv4 header of ihl 32-bit words (version 4) in front of an ICMP message.
bytes datagram(unsigned ihl, std::uint8_t type, std::uint8_t code, std::uint16_t identifier,
               std::uint16_t sequence, std::size_t data = 0) {
    // An ihl of 0 leaves out the IP header altogether, which is the form a datagram socket
    // delivers. Otherwise the first byte holds version and length, 0x45 for 5 words, and the other
    // header bytes stay zero.
    bytes d(ihl * 4, 0);
    if (!d.empty()) d[0] = static_cast<unsigned char>(0x40 | (ihl & 15));
    bytes m = request(data, sequence);
    // Type, code and identifier are overwritten after request has set the checksum, and it is not
    // computed again. The rows expected to be accepted therefore rely on parse_reply not judging
    // the checksum.
    m[0] = type;
    m[1] = code;
    // The identifier goes in most significant byte first, unlike the sequence number, so 0xBEEF
    // becomes BE EF.
    m[4] = static_cast<unsigned char>(identifier >> 8);
    m[5] = static_cast<unsigned char>(identifier & 0xFF);
    d.insert(d.end(), m.begin(), m.end());
    return d;
}

// Takes its argument by value, so the shared replies stay whole. A length above the size would pad
// with zeros rather than cut.
bytes cut(bytes d, std::size_t length) {
    d.resize(length);
    return d;
}

// The position must lie inside the datagram, as the index is not checked.
bytes with_byte(bytes d, std::size_t at, unsigned char value) {
    d[at] = value;
    return d;
}

// One datagram and what parse_reply should make of it. The last field counts only when is_reply is
// true; the rejected rows just put 0 there.
struct reply_case {
    const char* why;
    bytes data;
    bool has_ip_header;
    std::uint16_t identifier;
    bool is_reply;
    std::uint16_t sequence;
};

// Lengths follow from header plus 8: a 5-word header needs 20 + 8 = 28 bytes, so 27 is one short,
// and a 15-word header needs 68, so 67 is. In the replaced first bytes, 0x44 claims version 4 with
// 4 words, and 0x65 claims version 6 with 5 words.
const reply_case reply_cases[] = {
        {"echo reply, sequence 0", datagram(5, 0, 0, 0, 0, 1450), true, 0, true, 0},
        {"echo reply, sequence 1", datagram(5, 0, 0, 0, 1, 1450), true, 0, true, 1},
        {"sequence read least significant byte first", datagram(5, 0, 0, 0, 0x0201), true, 0, true, 0x0201},
        {"header-only reply: exactly H + 8 bytes", datagram(5, 0, 0, 0, 1), true, 0, true, 1},
        {"IPv4 options: ICMP at offset 24", datagram(6, 0, 0, 0, 1, 16), true, 0, true, 1},
        {"largest IPv4 header: ICMP at offset 60", datagram(15, 0, 0, 0, 1), true, 0, true, 1},
        // Read at offset 20 (zero options) this is a reply of ours; at 24, where the header length
        // puts it, it carries another identifier.
        {"options: a reply of ours only at the wrong offset", datagram(6, 0, 0, 0x1234, 1), true, 0, false,
         0},
        {"one byte short of the ICMP header", cut(datagram(5, 0, 0, 0, 0), 27), true, 0, false, 0},
        {"options, one byte short", cut(datagram(15, 0, 0, 0, 0), 67), true, 0, false, 0},
        {"shorter than an IPv4 header", cut(datagram(5, 0, 0, 0, 0), 19), true, 0, false, 0},
        {"empty datagram", bytes(), true, 0, false, 0},
        {"our own echo request (loopback)", datagram(5, 8, 0, 0, 0), true, 0, false, 0},
        // Destination unreachable quoting an IPv4 header: zeros where a sequence number would be.
        {"ICMP error with zero bytes at H + 6", datagram(5, 3, 1, 0, 0, 28), true, 0, false, 0},
        {"time exceeded", datagram(5, 11, 0, 0, 1, 28), true, 0, false, 0},
        {"echo reply with code 1", datagram(5, 0, 1, 0, 0), true, 0, false, 0},
        {"another program's identifier", datagram(5, 0, 0, 0x1234, 0), true, 0, false, 0},
        {"identifier 0x0001", datagram(5, 0, 0, 0x0001, 0), true, 0, false, 0},
        {"identifier 0x0100", datagram(5, 0, 0, 0x0100, 0), true, 0, false, 0},
        {"header length below 5 words", with_byte(datagram(5, 0, 0, 0, 0), 0, 0x44), true, 0, false, 0},
        {"not IPv4", with_byte(datagram(5, 0, 0, 0, 0), 0, 0x65), true, 0, false, 0},
        // A datagram ICMP socket: no IP header, the kernel's identifier (the socket's port).
        {"datagram socket: its identifier", datagram(0, 0, 0, 0xBEEF, 1), false, 0xBEEF, true, 1},
        {"datagram socket: identifier 0 is another's", datagram(0, 0, 0, 0, 1), false, 0xBEEF, false, 0},
        {"datagram socket: 7 bytes", cut(datagram(0, 0, 0, 0xBEEF, 1), 7), false, 0xBEEF, false, 0},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const reply_case& c, std::ostream* os) {
    *os << c.why;
}

class parse_reply_table : public ::testing::TestWithParam<reply_case> {};

TEST_P(parse_reply_table, takes_only_whole_echo_replies_of_ours) {
    const reply_case& c = GetParam();
    SCOPED_TRACE(c.why);
    // A marker that no row uses as its sequence: it must survive a rejected datagram, which shows
    // that parse_reply writes the output only on success.
    std::uint16_t sequence = 0xABCD;
    const bool got =
            vexa::icmp::parse_reply(c.data.data(), c.data.size(), c.has_ip_header, c.identifier, sequence);
    EXPECT_EQ(got, c.is_reply);
    EXPECT_EQ(sequence, c.is_reply ? c.sequence : 0xABCD);
}

INSTANTIATE_TEST_SUITE_P(datagrams, parse_reply_table, ::testing::ValuesIn(reply_cases));

TEST(parse_reply, never_reads_past_the_length) {
    // Every prefix of a reply with options: only the whole header counts, nothing beyond is read
    // (ASan flags an overread of the exact-size copy).
    const bytes full = datagram(6, 0, 0, 0, 1);
    // The full datagram is 24 + 8 = 32 bytes, so lengths 0 to 31 must be refused and 32 accepted.
    // Length 0 is passed with a null pointer, which must not be read either.
    for (std::size_t n = 0; n <= full.size(); ++n) {
        const bytes part(full.begin(), full.begin() + static_cast<long>(n));
        std::uint16_t sequence = 0;
        EXPECT_EQ(vexa::icmp::parse_reply(part.empty() ? nullptr : part.data(), n, true, 0, sequence),
                  n == full.size())
                << n;
    }
}

// A measuring socket's table and trial state as datagrams are fed to it. Needs a raw socket.
class trial : public ::testing::Test {
protected:
    // A skip here also keeps the test body from running, so no test uses a null socket_. The pair
    // is begun at the made-up time 10.0 seconds, and the tests choose their send and arrival times
    // around it.
    void SetUp() override {
        // Only this namespace's loopback traffic reaches the raw socket.
        inside_.reset(new vexa_test::inside_netns(ns_));
        try {
            socket_.reset(new measure_socket("127.0.0.1"));
        } catch (const vexa::socket_error& e) {
            if (e.code() == EPERM || e.code() == EACCES) GTEST_SKIP() << "no raw sockets: " << e.what();
            throw;
        }
        socket_->begin_pair(10.0);
    }

    datagram_result feed(const bytes& d, double t) { return socket_->take(d.data(), d.size(), t); }
    // The table maps a sequence number to its send time and receive time, in seconds. A sequence
    // that was never recorded makes at() throw instead of adding an entry.
    double recv_time(std::uint16_t sequence) const { return socket_->times.at(sequence).second; }

    // Members are destroyed in reverse order: the socket closes first, then the namespace is left,
    // and last the namespace object itself goes. Reordering these fields would change that.
    vexa_test::netns ns_;
    std::unique_ptr<vexa_test::inside_netns> inside_;
    std::unique_ptr<measure_socket> socket_;
};

// These stand for the replies to a pair with 1450 data bytes, each 20 + 8 + 1450 = 1478 bytes
// long, and differ in sequence number and checksum.
const bytes reply0 = datagram(5, 0, 0, 0, 0, 1450);
const bytes reply1 = datagram(5, 0, 0, 0, 1, 1450);

TEST_F(trial, entries_start_without_reply_and_fill_in_order) {
    socket_->record_send(0, 10.001);
    socket_->record_send(1, 10.002);
    EXPECT_TRUE(std::isnan(recv_time(0)));
    EXPECT_TRUE(std::isnan(recv_time(1)));
    EXPECT_FALSE(socket_->complete());
    EXPECT_EQ(feed(reply0, 10.010), datagram_result::recorded);
    EXPECT_FALSE(socket_->complete());
    EXPECT_EQ(feed(reply1, 10.0112), datagram_result::recorded);
    EXPECT_TRUE(socket_->complete());
    EXPECT_EQ(socket_->reply_count, 2);
    EXPECT_EQ(socket_->state, measure_socket::ready);
    std::vector<double> sends, recvs;
    ASSERT_EQ(vexa::icmp::evaluate_pair(socket_->times, sends, recvs), vexa::icmp::pair_result::sample);
    ASSERT_EQ(sends.size(), 1u);
    // Times are in seconds and samples in milliseconds: 10.002 - 10.001 gives 1.0 and 10.0112 -
    // 10.010 gives 1.2. The tolerance absorbs floating-point rounding.
    EXPECT_NEAR(sends[0], 1.0, 1e-9);
    EXPECT_NEAR(recvs[0], 1.2, 1e-9);
}

// Recording the same sequence twice neither adds an entry nor moves the send time.
TEST_F(trial, first_send_time_stays) {
    socket_->record_send(0, 10.001);
    socket_->record_send(0, 10.500);
    EXPECT_EQ(socket_->times.size(), 1u);
    EXPECT_DOUBLE_EQ(socket_->times.at(0).first, 10.001);
}

TEST_F(trial, what_is_not_a_reply_neither_counts_nor_aborts) {
    // A state other than the initial one is set by hand, so that any change made by an ignored
    // datagram would be noticed.
    socket_->state = measure_socket::draining;
    socket_->record_send(0, 10.001);
    socket_->record_send(1, 10.002);
    for (const bytes& d : {datagram(5, 8, 0, 0, 0, 1450), datagram(5, 3, 3, 0, 0, 28),
                           datagram(5, 0, 0, 77, 1), cut(reply1, 27), bytes()}) {
        // The printed part is limited to the datagram's own size, because cut would otherwise pad
        // the empty one to 28 zero bytes.
        EXPECT_EQ(feed(d, 10.003), datagram_result::ignored)
                << hex(cut(d, std::min<std::size_t>(d.size(), 28)));
    }
    EXPECT_EQ(socket_->reply_count, 0);
    EXPECT_EQ(socket_->state, measure_socket::draining);
    EXPECT_TRUE(std::isnan(recv_time(0)));
}

TEST_F(trial, replies_out_of_order_give_a_negative_interval) {
    socket_->record_send(0, 10.001);
    socket_->record_send(1, 10.002);
    EXPECT_EQ(feed(reply1, 10.010), datagram_result::recorded);
    EXPECT_EQ(feed(reply0, 10.011), datagram_result::recorded);
    EXPECT_TRUE(socket_->complete());
    std::vector<double> sends, recvs;
    // The receive interval is reply 1 minus reply 0, 10.010 - 10.011, or -1 ms, though the send
    // interval is +1 ms. Such a pair adds nothing to either vector.
    EXPECT_EQ(vexa::icmp::evaluate_pair(socket_->times, sends, recvs), vexa::icmp::pair_result::negative);
    EXPECT_TRUE(sends.empty());
    EXPECT_TRUE(recvs.empty());
}

TEST_F(trial, a_duplicate_counts_again_but_does_not_complete_the_pair) {
    socket_->record_send(0, 10.001);
    socket_->record_send(1, 10.002);
    EXPECT_EQ(feed(reply0, 10.010), datagram_result::recorded);
    EXPECT_EQ(feed(reply0, 10.020), datagram_result::recorded);
    // As many replies as entries, yet entry 1 has none: the wait must go on.
    EXPECT_EQ(socket_->reply_count, 2);
    // Completion depends on each entry having a receive time, not on comparing reply_count with
    // the table size. The duplicate also replaces the earlier receive time, 10.010 by 10.020.
    EXPECT_FALSE(socket_->complete());
    EXPECT_DOUBLE_EQ(recv_time(0), 10.020);
    std::vector<double> sends, recvs;
    EXPECT_EQ(vexa::icmp::evaluate_pair(socket_->times, sends, recvs), vexa::icmp::pair_result::incomplete);
    EXPECT_TRUE(recvs.empty());
    EXPECT_EQ(feed(reply1, 10.021), datagram_result::recorded);
    EXPECT_TRUE(socket_->complete());
}

TEST_F(trial, a_late_reply_of_an_earlier_pair_is_ignored_by_its_stamp) {
    // Stamped during the pause, before this pair's first request left.
    socket_->record_send(0, 10.001);
    EXPECT_EQ(feed(reply0, 9.5), datagram_result::ignored);
    // Sequence 1 has no entry yet, but the result is ignored and not unmatched: the stamp, earlier
    // than the pair's start at 10.0, is decisive before a missing entry can abort the trial.
    EXPECT_EQ(feed(reply1, 9.6), datagram_result::ignored);
    EXPECT_EQ(socket_->reply_count, 0);
    EXPECT_EQ(socket_->state, measure_socket::ready);
    EXPECT_TRUE(std::isnan(recv_time(0)));
}

TEST_F(trial, a_reply_without_an_entry_aborts_the_trial) {
    socket_->state = measure_socket::sending;
    socket_->record_send(0, 10.001);
    // The stamp 10.005 belongs to the current pair, so a missing entry for sequence 1 cannot be
    // put down to an earlier one. The trial is aborted and the reply is not counted.
    EXPECT_EQ(feed(reply1, 10.005), datagram_result::unmatched);
    EXPECT_EQ(socket_->state, measure_socket::aborted);
    EXPECT_EQ(socket_->reply_count, 0);
    // After an abort, reset empties the table and brings the count and state back to their
    // starting values.
    socket_->reset();
    EXPECT_TRUE(socket_->times.empty());
    EXPECT_EQ(socket_->reply_count, 0);
    EXPECT_EQ(socket_->state, measure_socket::ready);
}

// A time table and the verdict expected from evaluate_pair. The two millisecond values are
// compared only when the result is a sample.
struct evaluate_case {
    const char* why;
    vexa::icmp::time_table times;
    vexa::icmp::pair_result result;
    double send_ms, recv_ms;
};

const double none = vexa::icmp::no_reply;

// In the first row the sends are 1.0 and 1.1 s and the replies 2.0 and 2.3 s, giving 100 and 300
// ms. An interval of exactly zero still counts as a sample; a negative one on either side rejects
// the pair.
const evaluate_case evaluate_cases[] = {
        {"complete pair", {{0, {1.0, 2.0}}, {1, {1.1, 2.3}}}, vexa::icmp::pair_result::sample, 100, 300},
        {"equal times give a zero sample",
         {{0, {1.0, 2.0}}, {1, {1.0, 2.0}}},
         vexa::icmp::pair_result::sample,
         0,
         0},
        {"second reply missing",
         {{0, {1.0, 2.0}}, {1, {1.1, none}}},
         vexa::icmp::pair_result::incomplete,
         0,
         0},
        {"first reply missing",
         {{0, {1.0, none}}, {1, {1.1, 2.3}}},
         vexa::icmp::pair_result::incomplete,
         0,
         0},
        {"single request", {{0, {1.0, 2.0}}}, vexa::icmp::pair_result::incomplete, 0, 0},
        {"empty table", {}, vexa::icmp::pair_result::incomplete, 0, 0},
        {"negative receive interval",
         {{0, {1.0, 2.3}}, {1, {1.1, 2.0}}},
         vexa::icmp::pair_result::negative,
         0,
         0},
        {"negative send interval",
         {{0, {1.1, 2.0}}, {1, {1.0, 2.3}}},
         vexa::icmp::pair_result::negative,
         0,
         0},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const evaluate_case& c, std::ostream* os) {
    *os << c.why;
}

class evaluate_table : public ::testing::TestWithParam<evaluate_case> {};

TEST_P(evaluate_table, one_sample_per_complete_pair) {
    const evaluate_case& c = GetParam();
    SCOPED_TRACE(c.why);
    // The vectors start with one value each, so the test can tell appending from overwriting: a
    // sample must land at index 1, and any other result must leave both vectors as they were.
    std::vector<double> sends{42}, recvs{43};
    EXPECT_EQ(vexa::icmp::evaluate_pair(c.times, sends, recvs), c.result);
    if (c.result == vexa::icmp::pair_result::sample) {
        ASSERT_EQ(sends.size(), 2u);
        ASSERT_EQ(recvs.size(), 2u);
        EXPECT_NEAR(sends[1], c.send_ms, 1e-9);
        EXPECT_NEAR(recvs[1], c.recv_ms, 1e-9);
    } else {
        EXPECT_EQ(sends, std::vector<double>{42});
        EXPECT_EQ(recvs, std::vector<double>{43});
    }
}

INSTANTIATE_TEST_SUITE_P(tables, evaluate_table, ::testing::ValuesIn(evaluate_cases));

// Waits up to ms milliseconds for fd to have something to read; a timeout and a select error both
// give false. The descriptor must be below FD_SETSIZE.
bool readable(int fd, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return select(fd + 1, &set, nullptr, nullptr, &tv) > 0;
}

TEST_F(trial, receive_time_is_the_kernel_stamp_not_the_read) {
    // The reply sits in the socket for 100 ms before it is read: its receive time must be the
    // arrival, carried into the socket's clock, not the moment of the read.
    const bytes m = request(56, 0x4242);
    socket_->begin_pair();
    ASSERT_EQ(socket_->send(m.data(), m.size()), static_cast<long>(m.size()));
    // The send time is recorded after send has returned, and over loopback the reply may have
    // arrived by then. That is why the lower bound on t below allows 1 ms before it.
    socket_->record_send(0x4242);
    const double sent = socket_->times.at(0x4242).first;
    usleep(100000);
    bytes buffer(2048);
    bool got = false;
    for (int round = 0; round < 20 && !got && readable(socket_->handle(), 2000); ++round) {
        double t = -1;
        const long n = socket_->receive(buffer.data(), buffer.size(), t);
        ASSERT_GT(n, 0);
        // A raw socket on loopback also sees the outgoing request itself. That one is not
        // recorded, so the loop goes on to the next datagram.
        if (socket_->take(buffer.data(), static_cast<std::size_t>(n), t) != datagram_result::recorded)
            continue;
        got = true;
        const double read_at = socket_->now();
        EXPECT_GE(t, sent - 0.001);
        EXPECT_LT(t, sent + 0.050);
        // The read happens at least 100 ms after the send. A stamp taken on arrival is therefore
        // about 100 ms old here, while one taken at the read would be close to 0 and fail.
        EXPECT_GT(read_at - t, 0.090);
        EXPECT_EQ(socket_->from().ipaddr(), "127.0.0.1");
        EXPECT_EQ(socket_->reply_from().ipaddr(), "127.0.0.1");
    }
    EXPECT_TRUE(got) << "no echo reply from 127.0.0.1";
}

// The datagram ICMP socket against this namespace's loopback: the kernel puts its identifier into
// the requests and hands back the replies without their IPv4 header; both must still match. The
// group range is opened for root's group, so that root gets the datagram socket when it asks.
TEST(datagram_trial, replies_match_by_the_kernels_identifier) {
    vexa_test::netns ns;
    // The range has to be set before the socket is opened, since the kernel checks the caller's
    // group against it when a datagram ICMP socket is created.
    ASSERT_EQ(ns.sh("sysctl -qw net.ipv4.ping_group_range=\"0 0\""), 0);
    const vexa_test::inside_netns inside(ns);
    measure_socket socket("127.0.0.1", vexa::icmp::open_mode::datagram);
    ASSERT_TRUE(socket.datagram());
    // A zero identifier would make the later check with identifier 0 meaningless, as that reply
    // would then match.
    ASSERT_NE(socket.identifier(), 0);
    socket.begin_pair();
    // Both requests leave before anything is read, so the replies wait in the socket's queue and
    // the loop below collects them.
    for (std::uint16_t sequence = 0; sequence < 2; ++sequence) {
        const bytes m = request(56, sequence);
        ASSERT_EQ(socket.send(m.data(), m.size()), static_cast<long>(m.size()));
        socket.record_send(sequence);
    }
    bytes buffer(2048);
    bytes first;
    for (int round = 0; round < 10 && !socket.complete() && readable(socket.handle(), 2000); ++round) {
        double t = -1;
        const long n = socket.receive(buffer.data(), buffer.size(), t);
        ASSERT_GT(n, 0);
        // No IPv4 header: the ICMP message alone, request's data included.
        EXPECT_EQ(n, 64);
        if (first.empty()) first.assign(buffer.begin(), buffer.begin() + n);
        EXPECT_EQ(socket.take(buffer.data(), static_cast<std::size_t>(n), t), datagram_result::recorded)
                << hex(cut(buffer, 8));
    }
    EXPECT_TRUE(socket.complete());
    EXPECT_EQ(socket.reply_count, 2);
    EXPECT_EQ(socket.reply_from().ipaddr(), "127.0.0.1");
    ASSERT_FALSE(first.empty());
    // Rebuilds the identifier from bytes 4 and 5, most significant first; the shift binds tighter
    // than the bitwise or.
    EXPECT_EQ(first[4] << 8 | first[5], socket.identifier());

    // What a raw socket would have read for the same reply does not match here, nor does a reply
    // carrying the identifier 0 that a raw socket's requests use.
    socket.reset();
    socket.begin_pair(0.0);
    // The entry for sequence 0 must exist and the stamps must follow the pair's start. The two
    // refusals below then come from the datagrams' contents, not from a missing entry or an old
    // stamp.
    socket.record_send(0, 0.001);
    // Without an IP header to skip, the leading 0x45 is read where the ICMP type belongs, and an
    // echo reply has type 0 there.
    const bytes raw_reply = datagram(5, 0, 0, socket.identifier(), 0);
    EXPECT_EQ(socket.take(raw_reply.data(), raw_reply.size(), 0.002), datagram_result::ignored);
    const bytes id_zero = datagram(0, 0, 0, 0, 0);
    EXPECT_EQ(socket.take(id_zero.data(), id_zero.size(), 0.002), datagram_result::ignored);
    // The same identifier and sequence without the IPv4 header are accepted, which shows that the
    // header alone caused the first refusal.
    const bytes ours = datagram(0, 0, 0, socket.identifier(), 0);
    EXPECT_EQ(socket.take(ours.data(), ours.size(), 0.002), datagram_result::recorded);
}

} // namespace

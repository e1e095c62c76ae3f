// ctest label: unit
#include "pairgap/echo_message.hpp"

#include "pairgap/datagrams.hpp"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using vexa_test::bytes;
using vexa_test::cut;
using vexa_test::datagram;
using vexa_test::hex;
using vexa_test::request;

// The one's-complement sum of 16-bit words read in the machine's order (RFC 1071 4.1), an odd
// byte padded with zero: 0xFFFF over a message whose checksum is right.
std::uint16_t ones_complement_sum(const bytes& m) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < m.size(); i += 2) {
        std::uint16_t w;
        std::memcpy(&w, &m[i], 2);
        sum += w;
    }
    if (i < m.size()) {
        unsigned char last[2] = {m[i], 0};
        std::uint16_t w;
        std::memcpy(&w, last, 2);
        sum += w;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

TEST(make_request, header_only_requests_byte_for_byte) {
    EXPECT_EQ(hex(request(0, 0)), "08 00 F7 FF 00 00 00 00");
    EXPECT_EQ(hex(request(0, 1)), "08 00 F6 FF 00 00 01 00");
}

TEST(make_request, sequence_least_significant_byte_first_and_data_of_a) {
    const bytes m = request(3, 0x0102);
    ASSERT_EQ(m.size(), 11u);
    EXPECT_EQ(hex(bytes(m.begin(), m.begin() + 2)), "08 00");
    EXPECT_EQ(hex(bytes(m.begin() + 4, m.end())), "00 00 02 01 61 61 61");
    EXPECT_EQ(ones_complement_sum(m), 0xFFFF);
}

TEST(make_request, checksum_verifies_over_many_lengths) {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 1600; ++n) lengths.push_back(n);
    lengths.insert(lengths.end(), {4095, 4096, 9000, 65506, pairgap::max_data_length});
    for (std::size_t n : lengths) {
        for (std::uint16_t sequence : {0, 1, 0x8000, 0xFFFF}) {
            SCOPED_TRACE("data length " + std::to_string(n) + " sequence " + std::to_string(sequence));
            const bytes m = request(n, sequence, 0xbeef);
            ASSERT_EQ(ones_complement_sum(m), 0xFFFF);
            // What an ICMP error must quote of it, worked out without building it.
            ASSERT_EQ(pairgap::request_checksum(m.size(), sequence, 0xbeef), m[2] << 8 | m[3]);
            ASSERT_EQ(pairgap::internet_checksum(m.data(), m.size()), 0);
            for (std::size_t k = 8; k < m.size(); ++k) ASSERT_EQ(m[k], 0x61);
        }
    }
}

bytes with_byte(bytes d, std::size_t at, unsigned char value) {
    d[at] = value;
    return d;
}

struct reply_case {
    const char* why;
    bytes data;
    bool has_ip_header;
    std::uint16_t identifier;
    bool is_reply;
    std::uint16_t sequence;
};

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
    std::uint16_t sequence = 0xABCD;
    const bool got =
            pairgap::parse_reply(c.data.data(), c.data.size(), c.has_ip_header, c.identifier, sequence);
    EXPECT_EQ(got, c.is_reply);
    EXPECT_EQ(sequence, c.is_reply ? c.sequence : 0xABCD);
}

INSTANTIATE_TEST_SUITE_P(datagrams, parse_reply_table, ::testing::ValuesIn(reply_cases));

TEST(parse_reply, never_reads_past_the_length) {
    // Every prefix of a reply with options: only the whole header counts, nothing beyond is read
    // (ASan flags an overread of the exact-size copy).
    const bytes full = datagram(6, 0, 0, 0, 1);
    for (std::size_t n = 0; n <= full.size(); ++n) {
        const bytes part(full.begin(), full.begin() + static_cast<long>(n));
        std::uint16_t sequence = 0;
        EXPECT_EQ(pairgap::parse_reply(part.empty() ? nullptr : part.data(), n, true, 0, sequence),
                  n == full.size())
                << n;
    }
}

} // namespace

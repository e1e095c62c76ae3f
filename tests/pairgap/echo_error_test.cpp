// ctest label: unit
#include "pairgap/echo_error.hpp"

#include "pairgap/datagrams.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

using vexa_test::bytes;
using vexa_test::error_datagram;

// Destination of the requests the table treats as ours; the "another destination" row differs from
// it in the last byte only.
const std::array<unsigned char, 4> probed{192, 0, 2, 7};

// Copies the four bytes as they lie in memory, so the value stays in network byte order on any
// machine.
std::uint32_t address(const std::array<unsigned char, 4>& a) {
    std::uint32_t v = 0;
    std::memcpy(&v, a.data(), sizeof v);
    return v;
}

// IPv4 options in front: the outer header or the quoted one made longer by words 32-bit words.
bytes outer_options(bytes d, unsigned words) {
    // The low nibble counts 32-bit words: 10 more give 0x4f, a 60-byte header. More than 10 would
    // carry into the version nibble.
    d[0] = static_cast<unsigned char>(0x45 + words);
    d.insert(d.begin() + 20, std::size_t{4} * words, 1);
    return d;
}
bytes inner_options(bytes d, unsigned words) {
    // Byte 28 starts the quoted header only while the outer one has no options, so this needs a
    // datagram laid out like plain.
    d[28] = static_cast<unsigned char>(0x45 + words);
    d.insert(d.begin() + 48, std::size_t{4} * words, 1);
    return d;
}

// Where quotes_ours is false, type, code and sequence are never compared; those rows leave them 0.
struct parse_case {
    const char* why;
    bytes datagram;
    bool quotes_ours;
    std::uint8_t type, code;
    std::uint16_t sequence;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// parse_case.
void PrintTo(const parse_case& c, std::ostream* os) {
    *os << c.why;
}

// 56 bytes: outer IPv4 header at 0, ICMP error at 20, quoted IPv4 header at 28, quoted ICMP header
// at 48. A cut to 55 thus loses just the last byte of the quoted sequence number.
const bytes plain = error_datagram(3, 1, probed, 0xabcd, 0x0102);

const parse_case parse_cases[] = {
        {"host unreachable, 8 quoted bytes", plain, true, 3, 1, 0x0102},
        {"time exceeded, all of the request quoted", error_datagram(11, 1, probed, 0xabcd, 65535, 64), true,
         11, 1, 65535},
        {"options in the outer header", outer_options(plain, 10), true, 3, 1, 0x0102},
        {"options in the quoted header", inner_options(plain, 3), true, 3, 1, 0x0102},
        {"cut inside the quoted ICMP header", vexa_test::cut(plain, 55), false, 0, 0, 0},
        {"cut inside the quoted IPv4 header", vexa_test::cut(plain, 40), false, 0, 0, 0},
        {"cut inside the error's header", vexa_test::cut(plain, 27), false, 0, 0, 0},
        {"quoted header length 15 past the end",
         [] {
             bytes d = plain;
             // 15 words are 60 bytes, which would put the quoted ICMP header at 88, beyond the 56
             // bytes present.
             d[28] = 0x4f;
             return d;
         }(),
         false, 0, 0, 0},
        {"outer header length 4",
         [] {
             bytes d = plain;
             // 4 words are 16 bytes, less than the 20 of the smallest IPv4 header.
             d[0] = 0x44;
             return d;
         }(),
         false, 0, 0, 0},
        {"quoted IPv6",
         [] {
             bytes d = plain;
             // The length nibble stays 5, so only the version can rule this one out.
             d[28] = 0x65;
             return d;
         }(),
         false, 0, 0, 0},
        {"another identifier", error_datagram(3, 1, probed, 0xabce, 0x0102), false, 0, 0, 0},
        {"another destination", error_datagram(3, 1, {192, 0, 2, 8}, 0xabcd, 0x0102), false, 0, 0, 0},
        {"source quench is no error we take", error_datagram(4, 0, probed, 0xabcd, 0x0102), false, 0, 0, 0},
        {"an echo reply", vexa_test::datagram(5, 0, 0, 0xabcd, 0x0102, 60), false, 0, 0, 0},
        {"nothing", bytes(), false, 0, 0, 0},
};

class parse_error : public ::testing::TestWithParam<parse_case> {};

TEST_P(parse_error, takes_only_errors_quoting_our_requests) {
    const parse_case& c = GetParam();
    pairgap::echo_error e;
    // A marker no row expects: finding it unchanged shows that a refused datagram left the
    // sequence alone.
    e.sequence = 0xbeef;
    const bool taken = pairgap::parse_error(c.datagram.empty() ? nullptr : c.datagram.data(),
                                            c.datagram.size(), address(probed), 0xabcd, e);
    ASSERT_EQ(taken, c.quotes_ours) << vexa_test::hex(c.datagram);
    if (!taken) {
        EXPECT_EQ(e.sequence, 0xbeef);
        return;
    }
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.sequence, c.sequence);
}

INSTANTIATE_TEST_SUITE_P(pairgap, parse_error, ::testing::ValuesIn(parse_cases));

TEST(echo_error, text_names_type_and_code) {
    // The words depend on the type; codes 0 and 13 differ only in the number shown.
    EXPECT_EQ(pairgap::error_text(3, 0), "destination unreachable (type 3, code 0)");
    EXPECT_EQ(pairgap::error_text(3, 13), "destination unreachable (type 3, code 13)");
    EXPECT_EQ(pairgap::error_text(11, 0), "time exceeded (type 11, code 0)");
    EXPECT_EQ(pairgap::error_text(12, 1), "parameter problem (type 12, code 1)");
}

} // namespace

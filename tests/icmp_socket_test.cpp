// ctest label: root
#include "vexa/net/icmp_socket.hpp"

#include "support/descriptors.hpp"
#include "support/faults.hpp"
#include "support/inside_netns.hpp"
#include "support/private_network.hpp"

#include <arpa/inet.h>
#include <bitset>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

using icmp_socket = vexa::icmp::basic_socket<2>;
using vexa_test::is_open;
using vexa_test::next_free_descriptor;
using vexa_test::wait_readable;

// Opens a raw ICMP socket or says why it cannot.
bool open_icmp(icmp_socket*& s, const char* host, std::string& why) {
    // s is assigned only when the constructor succeeds, and the caller then owns the object. On a
    // refusal s keeps its old value and why holds the text for the skip message.
    try {
        s = new icmp_socket(host);
        return true;
    } catch (const vexa::socket_error& e) {
        if (e.code() == EPERM || e.code() == EACCES) {
            why = std::string("raw ICMP sockets refused here: ") + e.what();
            return false;
        }
        // Any other error is a real failure and must not be turned into a skipped test.
        throw;
    }
}

// The Internet checksum: the complement of the one's complement sum of 16-bit big-endian words.
// The checksum field inside the data must be 0 while summing. The bytes 08 00 00 00 00 01 00 01
// add up to 0x0802, and the complement is 0xf7fd.
std::uint16_t checksum(const void* data, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is 0.
    if (len & 1) sum += static_cast<std::uint32_t>(p[len - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // Converted to network order here, so the caller can copy the two bytes into the packet as
    // they are.
    return htons(static_cast<std::uint16_t>(~sum));
}

// Builds the ICMP message without an IP header, which the kernel adds on sending. The checksum has
// to be computed last, since it covers the identifier, the sequence and the payload.
std::vector<unsigned char> echo_request(std::uint16_t id, std::uint16_t seq, const std::string& payload) {
    std::vector<unsigned char> packet(sizeof(icmphdr) + payload.size());
    // Zeroing sets the code to 0 and leaves the checksum field 0, as the sum below requires.
    icmphdr h{};
    h.type = ICMP_ECHO;
    h.un.echo.id = htons(id);
    h.un.echo.sequence = htons(seq);
    std::memcpy(packet.data(), &h, sizeof h);
    std::memcpy(packet.data() + sizeof h, payload.data(), payload.size());
    const std::uint16_t sum = checksum(packet.data(), packet.size());
    std::memcpy(packet.data() + offsetof(icmphdr, checksum), &sum, sizeof sum);
    return packet;
}

// Gives each test a fresh raw socket aimed at 127.0.0.1. Where raw sockets are refused the tests
// are skipped instead of failing.
class icmp_loopback : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // Skipping in SetUp keeps the test body from running, so no test meets a null socket_.
        if (!open_icmp(socket_, "127.0.0.1", why)) GTEST_SKIP() << why;
    }
    // Runs after a skip as well, when socket_ is still null and delete does nothing.
    void TearDown() override { delete socket_; }

    // The first datagram the filter lets through, as (type, id, sequence, payload).
    struct seen {
        // Length and type start at -1 because 0 is a possible value for both: ICMP_ECHOREPLY is
        // type 0.
        long length = -1;
        int type = -1;
        std::uint16_t id = 0;
        std::uint16_t sequence = 0;
        std::string payload;
    };
    // Sends one request with sequence 1, then reads until a datagram carries the same identifier.
    // If none does, the result describes the last datagram read, or keeps its -1 defaults, so
    // callers have to check id or type.
    seen exchange(std::uint16_t id, const std::string& payload) {
        const auto packet = echo_request(id, 1, payload);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return one.
        EXPECT_EQ(socket_->send(packet.data(), packet.size()), static_cast<long>(packet.size()));
        // Raw sockets see every ICMP message on loopback, other processes' too:
        // skip those that are not ours.
        seen s;
        // Two limits keep the test from hanging: the wait for each datagram, and 100 datagrams
        // that belong to others.
        for (int round = 0; round < 100 && wait_readable(socket_->handle(), 5000); ++round) {
            unsigned char buf[2048];
            s.length = socket_->recv(buf, sizeof buf);
            // The cast keeps the comparison signed. Against an unsigned 28 a failed recv of -1
            // would turn into a huge number and pass as long enough.
            if (s.length < static_cast<long>(sizeof(iphdr) + sizeof(icmphdr))) return s;
            // A raw socket hands over the IP header too.
            const std::size_t ihl = static_cast<std::size_t>(buf[0] & 0x0f) * 4;
            icmphdr h;
            // The ICMP header begins where the IP header ends. A first byte of 0x45 has 5 in its
            // low half, counted in 32-bit words, so ihl is 20. Copying avoids reading the struct
            // from a buffer that may not be aligned for it.
            std::memcpy(&h, buf + ihl, sizeof h);
            s.type = h.type;
            s.id = ntohs(h.un.echo.id);
            s.sequence = ntohs(h.un.echo.sequence);
            // What remains after both headers: a 46-byte datagram with a 20-byte IP header leaves
            // 46 - 20 - 8 = 18 bytes of payload.
            s.payload.assign(reinterpret_cast<const char*>(buf + ihl + sizeof h),
                             static_cast<std::size_t>(s.length) - ihl - sizeof h);
            if (s.id == id) return s;
        }
        return s;
    }
    // Each process gets a block of eight identifiers, so salts 0 to 7 stay distinct within a run
    // and neighbouring process ids do not overlap. Process 1000 with salt 3 gives 8003; larger
    // products are cut to 16 bits.
    static std::uint16_t our_id(int salt) {
        return static_cast<std::uint16_t>((::getpid() * 8 + salt) & 0xffff);
    }

    // Owned by the fixture, which deletes it in TearDown.
    icmp_socket* socket_ = nullptr;
};

TEST_F(icmp_loopback, addresses_before_any_traffic) {
    EXPECT_TRUE(is_open(socket_->handle()));
    EXPECT_EQ(socket_->to().ipaddr(), "127.0.0.1");
    EXPECT_EQ(socket_->to().port(), 0);
    // The sender's address stays at the wildcard until a datagram has been received.
    EXPECT_EQ(socket_->from().ipaddr(), "0.0.0.0");
}

TEST_F(icmp_loopback, filter_decides_which_type_arrives_first) {
    // On loopback the socket sees its own request (type 8) as well as the reply (type 0).
    struct row {
        std::uint32_t pass;
        int type;
    };
    // Bit n of the mask lets type n through, so the masks are 1 for the reply (type 0) and 256 for
    // the request (type 8).
    const row rows[] = {{1u << ICMP_ECHOREPLY, ICMP_ECHOREPLY}, {1u << ICMP_ECHO, ICMP_ECHO}};
    int salt = 0;
    for (const row& r : rows) {
        // A new identifier for each row, so a late datagram from the row before cannot pass for
        // this one's.
        const std::uint16_t id = our_id(++salt);
        SCOPED_TRACE(r.type);
        ASSERT_TRUE(vexa::platform::set_icmp_filter(socket_->handle(), r.pass).ok());
        // Drop whatever arrived before the filter was set.
        unsigned char junk[2048];
        // A timeout of 0 takes what is already queued without waiting for more, and the count of
        // 100 ends the loop even under steady traffic.
        for (int i = 0; i < 100 && wait_readable(socket_->handle(), 0); ++i) socket_->recv(junk, sizeof junk);
        const seen s = exchange(id, "pair-probe-payload");
        // 20 bytes of IP header, 8 of ICMP header and 18 of payload: 46.
        EXPECT_EQ(s.length, static_cast<long>(sizeof(iphdr) + sizeof(icmphdr) + 18));
        EXPECT_EQ(s.type, r.type);
        EXPECT_EQ(s.id, id);
        EXPECT_EQ(s.sequence, 1);
        EXPECT_EQ(s.payload, "pair-probe-payload");
        EXPECT_EQ(socket_->from().ipaddr(), "127.0.0.1");
    }
}

TEST_F(icmp_loopback, kernel_receive_stamp) {
    ASSERT_TRUE(vexa::platform::set_icmp_filter(socket_->handle(), 1u << ICMP_ECHOREPLY).ok());
    // Stamps have to be switched on before the request goes out, or the reply could be queued
    // without one.
    ASSERT_TRUE(vexa::platform::enable_receive_timestamps(socket_->handle()).ok());
    // Read before sending, so the stamp has to fall between this reading and the one after the
    // loop.
    const timespec before = vexa::platform::realtime_now().value;
    const std::uint16_t id = our_id(5);
    const auto packet = echo_request(id, 3, "stamp");
    ASSERT_EQ(socket_->send(packet.data(), packet.size()), static_cast<long>(packet.size()));
    unsigned char buf[512];
    sockaddr_in from{};
    timespec stamp{};
    bool stamped = false;
    long n = -1;
    for (int round = 0; round < 100; ++round) {
        ASSERT_TRUE(wait_readable(socket_->handle(), 5000));
        n = vexa::platform::recvfrom_stamped(socket_->handle(), buf, sizeof buf, from, stamp, stamped).value;
        // Zeroed in each round, so a short or failed read leaves identifier 0 and not the one from
        // the round before.
        icmphdr h{};
        // Takes the IP header as 20 bytes, that is without options, unlike exchange, which reads
        // its length from the packet.
        if (n >= static_cast<long>(sizeof(iphdr) + sizeof h)) std::memcpy(&h, buf + sizeof(iphdr), sizeof h);
        if (ntohs(h.un.echo.id) == id) break;
    }
    const timespec after = vexa::platform::realtime_now().value;
    EXPECT_EQ(n, static_cast<long>(sizeof(iphdr) + sizeof(icmphdr) + 5));
    EXPECT_EQ(vexa::platform::inet_ntoa(from.sin_addr.s_addr), "127.0.0.1");
    ASSERT_TRUE(stamped);
    // A double holds present-day seconds to well under a microsecond, far finer than the half
    // second of slack allowed below.
    const double b = static_cast<double>(before.tv_sec) + before.tv_nsec * 1e-9;
    const double s = static_cast<double>(stamp.tv_sec) + stamp.tv_nsec * 1e-9;
    const double a = static_cast<double>(after.tv_sec) + after.tv_nsec * 1e-9;
    // Generous: the stamp is CLOCK_REALTIME, between the two readings.
    EXPECT_GE(s, b - 0.5);
    EXPECT_LE(s, a + 0.5);
}

// The socket's own forms that give the error beside the count, with its filter and stamps: the
// reply arrives stamped from 127.0.0.1, and an empty queue is a would-block, not a count.
TEST_F(icmp_loopback, counts_come_with_their_error_and_the_stamp) {
    std::bitset<256> reply;
    reply.set(ICMP_ECHOREPLY);
    ASSERT_TRUE(socket_->pass_only(reply).ok());
    ASSERT_TRUE(socket_->enable_receive_timestamps().ok());
    unsigned char buf[512];
    // Starts as an error, so if there is nothing to drain, ok() after the send shows that success
    // resets it.
    vexa::platform::error_code error(EINVAL);
    // Runs after the filter is set, because a filter does not remove datagrams already in the
    // queue.
    for (int i = 0; i < 100 && wait_readable(socket_->handle(), 0); ++i)
        socket_->recv(buf, sizeof buf, error);
    const std::uint16_t id = our_id(7);
    const auto packet = echo_request(id, 4, "counted");
    EXPECT_EQ(socket_->send(packet.data(), packet.size(), error), static_cast<long>(packet.size()));
    EXPECT_TRUE(error.ok());
    timespec stamp{};
    bool stamped = false;
    long n = -1;
    for (int round = 0; round < 100; ++round) {
        ASSERT_TRUE(wait_readable(socket_->handle(), 5000));
        n = socket_->recv_stamped(buf, sizeof buf, stamp, stamped, error);
        icmphdr h{};
        if (n >= static_cast<long>(sizeof(iphdr) + sizeof h)) std::memcpy(&h, buf + sizeof(iphdr), sizeof h);
        if (ntohs(h.un.echo.id) == id) break;
    }
    // 20 + 8 + 7 bytes for "counted": 35.
    EXPECT_EQ(n, static_cast<long>(sizeof(iphdr) + sizeof(icmphdr) + 7));
    EXPECT_TRUE(error.ok());
    EXPECT_TRUE(stamped);
    EXPECT_EQ(socket_->from().ipaddr(), "127.0.0.1");
    // Our reply has been taken and the filter holds back our own request, so the queue should be
    // empty. Without receive_nowait this call could block.
    EXPECT_EQ(socket_->recv(buf, sizeof buf, error, vexa::receive_nowait), -1);
    EXPECT_TRUE(error.would_block()) << error.text();
}

TEST_F(icmp_loopback, open_with_a_host_closes_the_old_handle_for_every_sharer) {
    // The copy shares the descriptor but has its own addresses: after the reopening its handle is
    // invalid, while its to() still names 127.0.0.1.
    const icmp_socket copy(*socket_);
    socket_->open("255.255.255.255");
    EXPECT_EQ(copy.handle(), vexa::platform::invalid_handle);
    EXPECT_EQ(socket_->to().ipaddr(), "255.255.255.255");
    EXPECT_TRUE(is_open(socket_->handle()));
    EXPECT_NE(socket_->handle(), vexa::platform::invalid_handle);
    EXPECT_EQ(copy.to().ipaddr(), "127.0.0.1");
}

TEST_F(icmp_loopback, failed_recv_leaves_buffer_zero_and_from_unchanged) {
    // Give from a value first.
    ASSERT_TRUE(vexa::platform::set_icmp_filter(socket_->handle(), 1u << ICMP_ECHOREPLY).ok());
    ASSERT_EQ(exchange(our_id(6), "x").type, ICMP_ECHOREPLY);
    ASSERT_EQ(socket_->from().ipaddr(), "127.0.0.1");
    // Closing first makes the next recv fail at once instead of waiting for data.
    socket_->close();
    unsigned char buf[64];
    // A non-zero fill, so zeros found afterwards must have been written by the failing recv.
    std::memset(buf, 0xab, sizeof buf);
    EXPECT_LT(socket_->recv(buf, sizeof buf), 0);
    // ASSERT stops at the first wrong byte instead of reporting up to 64 of them.
    for (unsigned char c : buf) ASSERT_EQ(c, 0);
    EXPECT_EQ(socket_->from().ipaddr(), "127.0.0.1");
}

TEST(icmp_socket, unresolvable_host_throws_before_any_handle) {
    // The same number before and after means that the failed constructor left no descriptor open.
    const int free_before = next_free_descriptor();
    try {
        // The top-level name "invalid" is reserved and does not resolve. The final dot makes the
        // name absolute, so no search domain is appended to it.
        icmp_socket s("nosuch.invalid.");
        ADD_FAILURE() << "no sockaddress_error";
    } catch (const vexa::sockaddress_error& e) {
        EXPECT_STREQ(e.what(), "nosuch.invalid.: Non-existent address or service");
    }
    EXPECT_EQ(next_free_descriptor(), free_before);
}

TEST(icmp_socket, without_raw_rights_open_fails_with_the_system_code) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // Root cannot be regained once all three user ids are given up, so the drop happens in a child
    // and later tests keep their rights.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipefd[0]);
        // Stays in place if the socket opens after all, and then fails the comparison in the
        // parent.
        std::string out = "no error";
        // Giving up root drops CAP_NET_RAW; ping_group_range keeps ICMP datagram sockets off too.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            out = "setresuid failed";
        } else {
            try {
                icmp_socket s("127.0.0.1");
            } catch (const vexa::socket_error& e) {
                out = std::string(e.what()) + "|" + std::to_string(e.code());
            }
        }
        // The result has to travel through the pipe, because a test failure recorded in the
        // child's memory would not reach the parent.
        const ssize_t ignored = ::write(pipefd[1], out.data(), out.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipefd[1]);
    // Zero-filled and read one byte short of its size, so the text is terminated for the string
    // comparison.
    char buf[256] = {};
    ASSERT_TRUE(wait_readable(pipefd[0], 10000));
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf - 1);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(buf, ("open: Operation not permitted|" + std::to_string(EPERM)).c_str());
}

// ---------------------------------------------------------------- icmp open modes

// A failure of one call of the seam, armed in the child.
struct open_fault {
    vexa::platform::call which;
    int code;
};

// One way of opening a socket and its expected outcome, which must be the same for IPv4 and IPv6.
struct open_case {
    const char* why;
    // Lowest and highest group allowed to open ICMP datagram sockets. "1 0" is an empty range, "0
    // 0" admits group 0 alone, and "0 2147483647" also takes in 65534.
    const char* range; // the namespace's net.ipv4.ping_group_range
    vexa::icmp::open_mode mode;
    bool unprivileged;              // opened as nobody (uid and gid 65534), without CAP_NET_RAW
    // A single fault on call::socket hits the raw attempt and leaves the datagram attempt that
    // follows untouched.
    std::vector<open_fault> faults; // each fails the first such call once
    std::string outcome;            // "raw", "datagram", or what() and code of the socket_error
};

using vexa::icmp::open_mode;
using vexa::platform::call;

// The numbers after the bar are Linux errno values. In the last row the raw socket fails with
// EACCES (13) and the fallback with EADDRINUSE (98), and 13 is what must come out.
const open_case open_cases[] = {
        {"raw with the right", "1 0", open_mode::raw, false, {}, "raw"},
        {"the raw socket comes first", "0 2147483647", open_mode::raw_or_datagram, false, {}, "raw"},
        {"datagram where the range holds the group", "0 0", open_mode::datagram, false, {}, "datagram"},
        {"datagram outside the range", "1 0", open_mode::datagram, false, {}, "open: Permission denied|13"},
        {"refused raw falls back to datagram",
         "0 2147483647",
         open_mode::raw_or_datagram,
         true,
         {},
         "datagram"},
        // Both refused: the raw socket's refusal is the one to report.
        {"both refused", "1 0", open_mode::raw_or_datagram, true, {}, "open: Operation not permitted|1"},
        {"no fallback unless asked",
         "0 2147483647",
         open_mode::raw,
         true,
         {},
         "open: Operation not permitted|1"},
        // The same refusals made by the seam, and failures that rights have nothing to do with.
        {"raw refused by the seam, datagram in range",
         "0 0",
         open_mode::raw_or_datagram,
         false,
         {{call::socket, EPERM}},
         "datagram"},
        {"out of descriptors is no reason to fall back",
         "0 0",
         open_mode::raw_or_datagram,
         false,
         {{call::socket, EMFILE}},
         "open: Too many open files|24"},
        {"the datagram socket cannot be bound",
         "0 0",
         open_mode::datagram,
         false,
         {{call::bind, EADDRINUSE}},
         "open: Address already in use|98"},
        {"the datagram socket's identifier cannot be read",
         "0 0",
         open_mode::datagram,
         false,
         {{call::getsockname, ENOBUFS}},
         "open: No buffer space available|105"},
        {"a failed fallback reports the raw refusal",
         "0 0",
         open_mode::raw_or_datagram,
         false,
         {{call::socket, EACCES}, {call::bind, EADDRINUSE}},
         "open: Permission denied|13"},
};

// In a child, so that dropping root and the namespace stay there; the outcome comes back on a pipe.
template<int Family>
std::string open_in_child(const open_case& c, const char* host) {
    // Returns the child's outcome in the form used by open_case::outcome. An empty string means
    // that nothing arrived, which matches no row.
    int pipefd[2];
    if (::pipe(pipefd) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipefd[0]);
        std::string out;
        // Groups go before the user: once the uid is no longer 0, the process may not change its
        // gid.
        if (c.unprivileged &&
            (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
            out = "setresuid failed";
        } else {
            // Taken after the pipe's read end is closed, so the later comparison sees the same
            // open descriptors unless the socket left one behind.
            const int free_before = next_free_descriptor();
            std::vector<std::unique_ptr<vexa_test::injected_fault>> faults;
            // The faults are armed just before the constructor runs and stay in force while their
            // objects live.
            for (const open_fault& f : c.faults)
                faults.push_back(std::make_unique<vexa_test::injected_fault>(f.which, f.code));
            try {
                const vexa::icmp::basic_socket<Family> s(host, c.mode);
                // Ends the faults once the socket is open, so they cannot affect the checks that
                // follow.
                faults.clear();
                int type = 0;
                socklen_t len = sizeof type;
                ::getsockopt(s.handle(), SOL_SOCKET, SO_TYPE, &type, &len);
                // Large enough for either family. On Linux an ICMP datagram socket's local port is
                // its echo identifier, so the bound address shows what identifier() must return.
                sockaddr_storage bound{};
                socklen_t local_len = sizeof bound;
                ::getsockname(s.handle(), reinterpret_cast<sockaddr*>(&bound), &local_len);
                // The port sits at the same offset in the records of both families.
                const sockaddr_in& local = reinterpret_cast<const sockaddr_in&>(bound);
                // SO_TYPE is the kernel's own answer, so the object is checked against the real
                // socket and not against the mode requested.
                if (s.datagram() != (type == SOCK_DGRAM)) {
                    out = "datagram() says otherwise than SO_TYPE";
                } else if (!s.datagram()) {
                    // A raw socket is given no identifier by the kernel, so 0 is the value
                    // expected here.
                    out = s.identifier() == 0 ? "raw" : "raw with an identifier";
                } else if (s.identifier() == 0 || s.identifier() != ntohs(local.sin_port)) {
                    out = "datagram with identifier " + std::to_string(s.identifier()) + ", port " +
                          std::to_string(ntohs(local.sin_port));
                } else {
                    out = "datagram";
                }
            } catch (const vexa::socket_error& e) {
                out = std::string(e.what()) + "|" + std::to_string(e.code());
            }
            // The socket is destroyed when the try block ends, by return or by exception, so a
            // different number here means a descriptor was left open.
            if (next_free_descriptor() != free_before) out += " (a handle leaked)";
        }
        const ssize_t ignored = ::write(pipefd[1], out.data(), out.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string got;
    char buf[256];
    // Reads until the child's exit closes the last write end and read returns 0. That depends on
    // the parent having closed its own write end above; otherwise the end would not be seen.
    for (int round = 0; round < 16 && wait_readable(pipefd[0], 10000); ++round) {
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return got;
}

TEST(icmp_socket, open_modes_raw_datagram_and_the_fallback) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to set the group range and to drop to an unprivileged user";
    for (const open_case& c : open_cases) {
        SCOPED_TRACE(c.why);
        // A fresh namespace for each case, so the group range set here touches neither the host
        // nor the next case.
        vexa_test::netns ns;
        ASSERT_EQ(ns.sh(std::string("sysctl -qw net.ipv4.ping_group_range=\"") + c.range + "\""), 0);
        // Declared after ns and so destroyed before it: the process leaves the namespace before
        // the namespace object goes. The forked children inherit the namespace entered here.
        const vexa_test::inside_netns inside(ns);
        // One group range governs the datagram sockets of both families.
        EXPECT_EQ(open_in_child<2>(c, "127.0.0.1"), c.outcome) << "IPv4";
        EXPECT_EQ(open_in_child<10>(c, "::1"), c.outcome) << "IPv6";
    }
}

// ---------------------------------------------------------------- ICMPv6

using icmp6_socket = vexa::icmp::basic_socket<10>;
static_assert(icmp6_socket::protocol == IPPROTO_ICMPV6, "ICMPv6 is a protocol of its own");
// Pins the base class at compile time: SOCK_RAW is 3, AF_INET6 is 10 and IPPROTO_ICMPV6 is 58.
static_assert(std::is_base_of<vexa::basic_rawsocket<SOCK_RAW, AF_INET6, IPPROTO_ICMPV6>, icmp6_socket>::value,
              "the manager of an ICMPv6 socket is basic_sockmanager<3, 10, 58>");

// An echo request with its checksum left 0: the kernel computes it over the IPv6 pseudo-header.
std::vector<unsigned char> echo6_request(std::uint16_t id, std::uint16_t seq, const std::string& payload) {
    std::vector<unsigned char> packet(sizeof(icmp6_hdr) + payload.size());
    // Zeroing supplies both the code 0 and the empty checksum field.
    icmp6_hdr h{};
    h.icmp6_type = ICMP6_ECHO_REQUEST;
    h.icmp6_id = htons(id);
    h.icmp6_seq = htons(seq);
    std::memcpy(packet.data(), &h, sizeof h);
    std::memcpy(packet.data() + sizeof h, payload.data(), payload.size());
    return packet;
}

// The IPv6 counterpart of icmp_loopback, with a unique_ptr as owner, so no TearDown is needed.
class icmp6_loopback : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            socket_ = std::make_unique<icmp6_socket>("::1");
        } catch (const vexa::socket_error& e) {
            // GTEST_SKIP returns from SetUp, so the throw below is reached for errors other than
            // missing rights.
            if (e.error().no_rights()) GTEST_SKIP() << "raw ICMPv6 sockets refused here: " << e.what();
            throw;
        }
    }

    struct seen {
        long length = -1;
        int type = -1;
        // Kept in network order, since it is only compared with 0, which reads the same in either
        // order.
        std::uint16_t checksum = 0;
        std::uint16_t id = 0;
        std::uint16_t sequence = 0;
        std::string payload;
    };
    // The first datagram with our identifier that the filter lets through. A raw ICMPv6 socket
    // hands over the ICMPv6 message alone, never the IPv6 header.
    seen exchange(std::uint16_t id, const std::string& payload) {
        const auto packet = echo6_request(id, 1, payload);
        EXPECT_EQ(socket_->send(packet.data(), packet.size()), static_cast<long>(packet.size()));
        seen s;
        for (int round = 0; round < 100 && wait_readable(socket_->handle(), 5000); ++round) {
            unsigned char buf[2048];
            s.length = socket_->recv(buf, sizeof buf);
            // The message starts at the first byte, so 8 bytes are enough for a header, against 28
            // on the IPv4 socket.
            if (s.length < static_cast<long>(sizeof(icmp6_hdr))) return s;
            icmp6_hdr h;
            std::memcpy(&h, buf, sizeof h);
            s.type = h.icmp6_type;
            s.checksum = h.icmp6_cksum;
            s.id = ntohs(h.icmp6_id);
            s.sequence = ntohs(h.icmp6_seq);
            s.payload.assign(reinterpret_cast<const char*>(buf + sizeof h),
                             static_cast<std::size_t>(s.length) - sizeof h);
            if (s.id == id) return s;
        }
        return s;
    }
    static std::uint16_t our_id(int salt) {
        return static_cast<std::uint16_t>((::getpid() * 8 + salt) & 0xffff);
    }
    // Empties the queue without waiting. Call it after setting a filter, because datagrams that
    // arrived earlier are still queued.
    void drain() {
        unsigned char junk[2048];
        for (int i = 0; i < 100 && wait_readable(socket_->handle(), 0); ++i) socket_->recv(junk, sizeof junk);
    }

    std::unique_ptr<icmp6_socket> socket_;
};

TEST_F(icmp6_loopback, addresses_before_any_traffic) {
    EXPECT_TRUE(is_open(socket_->handle()));
    EXPECT_FALSE(socket_->datagram());
    EXPECT_EQ(socket_->to().ipaddr(), "::1");
    EXPECT_EQ(socket_->to().port(), 0);
    // The size of a sockaddr_in6, where the IPv4 record has 16 bytes.
    EXPECT_EQ(socket_->to().size(), 28u);
    EXPECT_EQ(socket_->from().ipaddr(), "::");
}

TEST_F(icmp6_loopback, filter_decides_which_type_arrives_first_and_the_kernel_sums) {
    // On loopback the socket sees its own request (128) as well as the reply (129).
    const int rows[] = {ICMP6_ECHO_REPLY, ICMP6_ECHO_REQUEST};
    int salt = 0;
    for (const int type : rows) {
        SCOPED_TRACE(type);
        const std::uint16_t id = our_id(++salt);
        // The types 128 and 129 lie beyond a 32-bit mask like the one used for IPv4, hence one bit
        // for each of the 256 possible types.
        std::bitset<256> pass;
        pass.set(static_cast<std::size_t>(type));
        ASSERT_TRUE(vexa::platform::set_icmpv6_filter(socket_->handle(), pass).ok());
        drain();
        const seen s = exchange(id, "pair-probe-payload");
        // 8 bytes of header and 18 of payload: 26, with no IP header counted.
        EXPECT_EQ(s.length, static_cast<long>(sizeof(icmp6_hdr) + 18));
        EXPECT_EQ(s.type, type);
        EXPECT_EQ(s.id, id);
        EXPECT_EQ(s.sequence, 1);
        EXPECT_EQ(s.payload, "pair-probe-payload");
        // Sent as 0; the kernel filled it (and checked it before it answered).
        EXPECT_NE(s.checksum, 0);
        EXPECT_EQ(socket_->from().ipaddr(), "::1");
    }
}

TEST_F(icmp6_loopback, kernel_receive_stamp) {
    std::bitset<256> pass;
    pass.set(ICMP6_ECHO_REPLY);
    ASSERT_TRUE(vexa::platform::set_icmpv6_filter(socket_->handle(), pass).ok());
    ASSERT_TRUE(vexa::platform::enable_receive_timestamps(socket_->handle()).ok());
    // Has to come before the request is sent, or it could discard the reply the test waits for.
    drain();
    const timespec before = vexa::platform::realtime_now().value;
    const std::uint16_t id = our_id(5);
    const auto packet = echo6_request(id, 3, "stamp");
    ASSERT_EQ(socket_->send(packet.data(), packet.size()), static_cast<long>(packet.size()));
    unsigned char buf[512];
    sockaddr_in6 from{};
    timespec stamp{};
    bool stamped = false;
    long n = -1;
    for (int round = 0; round < 100; ++round) {
        ASSERT_TRUE(wait_readable(socket_->handle(), 5000));
        n = vexa::platform::recvfrom_stamped(socket_->handle(), buf, sizeof buf, from, stamp, stamped).value;
        // A fresh zeroed header in each round keeps a short read from matching on an old
        // identifier.
        icmp6_hdr h{};
        if (n >= static_cast<long>(sizeof h)) std::memcpy(&h, buf, sizeof h);
        if (ntohs(h.icmp6_id) == id) break;
    }
    const timespec after = vexa::platform::realtime_now().value;
    EXPECT_EQ(n, static_cast<long>(sizeof(icmp6_hdr) + 5));
    // Wraps the raw record in an address object to get its text form for the comparison.
    vexa::basic_sockaddress<10, 58> sender;
    sender.record() = from;
    EXPECT_EQ(sender.ipaddr(), "::1");
    ASSERT_TRUE(stamped);
    const double b = static_cast<double>(before.tv_sec) + before.tv_nsec * 1e-9;
    const double s = static_cast<double>(stamp.tv_sec) + stamp.tv_nsec * 1e-9;
    const double a = static_cast<double>(after.tv_sec) + after.tv_nsec * 1e-9;
    EXPECT_GE(s, b - 0.5);
    EXPECT_LE(s, a + 0.5);
}

TEST(icmp6_socket, a_host_without_an_ipv6_address_throws_before_any_handle) {
    // The first host is a valid IPv4 literal without an IPv6 form, the second does not resolve at
    // all. Both must end in the same message.
    for (const char* host : {"127.0.0.1", "nosuch.invalid."}) {
        SCOPED_TRACE(host);
        const int free_before = next_free_descriptor();
        try {
            icmp6_socket s(host);
            ADD_FAILURE() << "no sockaddress_error";
        } catch (const vexa::sockaddress_error& e) {
            EXPECT_STREQ(e.what(), (std::string(host) + ": Non-existent address or service").c_str());
        }
        // Checked for each host, so an open descriptor is traced to the host that caused it.
        EXPECT_EQ(next_free_descriptor(), free_before);
    }
}

} // namespace

/*
 * Checks the vexa socket classes against real kernel sockets: the error type, one descriptor
 * shared by several copies, TCP over loopback, and raw and datagram ICMP. What an object reports
 * is compared with what the kernel says about the descriptor number, through fcntl, getsockopt or
 * the lowest number dup can hand out. Descriptor numbers belong to the whole process, so these
 * checks need nothing else to open or close one between two readings. Cases that give up root do
 * so in a forked child that reports over a pipe, which leaves the test process its rights.
 */
#include "vexa/socket.hpp"

#include "support/inside_netns.hpp"
#include "support/loopback.hpp"
#include "support/private_network.hpp"
#include "vexa/socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

using stream_socket = vexa::basic_rawsocket<1, 2, 0>;
using icmp_socket = vexa::icmp::basic_socket<2>;
using tcp_socket = vexa::tcp::basic_socket<2>;

// F_GETFD only reads the descriptor's flags, so asking changes nothing, and it fails when the
// number is not open. The answer concerns the number alone: if something else has taken it since,
// it counts as open again.
bool is_open(int fd) {
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

// The lowest free descriptor number: a leaked handle moves it up.
int next_free_descriptor() {
    // dup picks the lowest free number and the close gives it straight back, so two calls agree
    // when nothing was kept in between. Descriptor 0 has to be open for this to work.
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

bool wait_readable(int fd, int ms) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    // poll gives 1 when the descriptor is ready, 0 on timeout and -1 on error, so the last two
    // both read as false. End of stream and a reset count as ready too, which the TCP tests use.
    // With ms at 0 it asks without waiting.
    return ::poll(&p, 1, ms) == 1;
}

// ---------------------------------------------------------------- socket_error

struct error_case {
    const char* operation;
    int code;
    const char* what;
};

TEST(socket_error, what_is_operation_then_the_c_library_text) {
    const error_case cases[] = {
            // glibc has no text for this code and writes "Unknown error" with the number.
            {"connect", 123456, "connect: Unknown error 123456"},
            {"connect", ECONNREFUSED, "connect: Connection refused"},
            {"select", EINTR, "select: Interrupted system call"},
            {"open", EPERM, "open: Operation not permitted"},
            {"socket", EMFILE, "socket: Too many open files"},
            {"select", 0, "select: Success"},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.what);
        const vexa::socket_error e(c.operation, c.code);
        EXPECT_STREQ(e.what(), c.what);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_STREQ(e.operation(), c.operation);
        // The text has to be the same for a handler that knows only std::runtime_error.
        const std::runtime_error& base = e;
        EXPECT_STREQ(base.what(), c.what);
    }
}

TEST(socket_error, copy_outlives_the_original) {
    static_assert(std::is_base_of<std::runtime_error, vexa::socket_error>::value, "");
    // Lives outside the block so that it is read after the original has been destroyed.
    vexa::socket_error* copy = nullptr;
    {
        const vexa::socket_error original("connect", ECONNRESET);
        // Kept, not thrown. NOLINTNEXTLINE(bugprone-throw-keyword-missing)
        copy = new vexa::socket_error(original);
    }
    EXPECT_STREQ(copy->what(), "connect: Connection reset by peer");
    EXPECT_EQ(copy->code(), ECONNRESET);
    delete copy;
}

// ---------------------------------------------------------------- shared handles

TEST(rawsocket, default_has_no_handle) {
    const stream_socket s;
    EXPECT_EQ(s.handle(), vexa::platform::invalid_socket);
}

TEST(rawsocket, last_copy_closes_the_handle) {
    // On the heap, so that the last owner can be destroyed at a chosen line and the descriptor
    // looked at right after.
    auto* a = new stream_socket;
    const int fd = a->open();
    ASSERT_TRUE(is_open(fd));
    {
        // Covers both ways to share: b by copy construction, c by assignment over an object
        // without a handle. There are three owners up to the closing brace and one after it.
        const stream_socket b(*a);
        stream_socket c;
        c = *a;
        EXPECT_EQ(b.handle(), fd);
        EXPECT_EQ(c.handle(), fd);
    }
    EXPECT_TRUE(is_open(fd)) << "destroying two of three copies closed the handle";
    *a = *a; // self-assignment changes nothing
    EXPECT_EQ(a->handle(), fd);
    EXPECT_TRUE(is_open(fd));
    delete a;
    EXPECT_FALSE(is_open(fd));
}

TEST(rawsocket, close_on_one_copy_closes_for_all_and_nothing_later) {
    int fd = -1;
    // Both numbers are declared outside the block because the last check comes after a, b and c
    // have been destroyed.
    int reused = -1;
    {
        stream_socket a;
        fd = a.open();
        stream_socket b(a);
        stream_socket c(b);
        b.close();
        EXPECT_FALSE(is_open(fd));
        // The close went through b, yet a and c see it as well: the handle sits in state the
        // copies share, not in each object.
        EXPECT_EQ(a.handle(), vexa::platform::invalid_socket);
        EXPECT_EQ(c.handle(), vexa::platform::invalid_socket);
        b.close(); // closing twice touches nothing
        // The number is free again; whatever takes it must survive the copies.
        reused = ::dup(0);
        // If fd was 5, closing it makes 5 the lowest free number and dup returns 5. With another
        // number the check after the block would prove nothing, so the test stops here.
        ASSERT_EQ(reused, fd);
    }
    EXPECT_TRUE(is_open(reused)) << "a released copy closed a descriptor it no longer owned";
    ::close(reused);
}

TEST(rawsocket, open_on_a_copy_leaves_the_others_their_handle) {
    stream_socket a;
    const int old_fd = a.open();
    int new_fd = -1;
    {
        stream_socket b(a);
        // open() without a host parts b from the shared handle and gives it one of its own. The
        // old one stays open because a still owns it.
        new_fd = b.open();
        EXPECT_NE(new_fd, old_fd);
        EXPECT_EQ(a.handle(), old_fd);
        EXPECT_TRUE(is_open(old_fd));
        EXPECT_TRUE(is_open(new_fd));
    }
    EXPECT_FALSE(is_open(new_fd)) << "b was the only owner of its new handle";
    EXPECT_TRUE(is_open(old_fd));
    // Assigning over the only owner closes it.
    a = stream_socket();
    EXPECT_FALSE(is_open(old_fd));
    EXPECT_EQ(a.handle(), vexa::platform::invalid_socket);
}

TEST(rawsocket, assignment_between_holders_of_one_counter) {
    stream_socket a;
    const int fd = a.open();
    stream_socket b(a);
    // a and b already share, so each assignment gives up one share and takes one of the same: two
    // owners before, two after. The temporary copy below makes it three and then two again, and fd
    // has to stay open throughout.
    b = a;
    a = b;
    // A copy that goes leaves the handle to the others.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    { const stream_socket gone(b); }
    EXPECT_TRUE(is_open(fd));
    EXPECT_EQ(a.handle(), fd);
}

// ---------------------------------------------------------------- tcp

class tcp_peer : public ::testing::Test {
protected:
    void SetUp() override {
        // port_ is filled in by the call, and the tests connect to that number.
        listener_ = vexa_test::loopback_tcp(0, true, port_);
        ASSERT_GE(listener_, 0);
    }
    // gtest runs this even after a fatal failure in SetUp, so listener_ may still be -1 here.
    void TearDown() override {
        for (int fd : accepted_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    // Polling first turns a missing connection into -1 after five seconds, where a bare accept
    // would block the test. The fixture owns the returned descriptor and closes it in TearDown.
    int accept_one() {
        if (!wait_readable(listener_, 5000)) return -1;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) accepted_.push_back(fd);
        return fd;
    }

    int listener_ = -1;
    int port_ = 0;
    // A test that closes one of these itself must take it out of the list; otherwise TearDown
    // closes the number a second time and may hit a descriptor that has reused it.
    std::vector<int> accepted_;
};

TEST_F(tcp_peer, connects_sends_and_receives) {
    // The constructor connects. The kernel completes the handshake from the listen queue, so this
    // returns before accept_one() is called and one thread can play both sides.
    tcp_socket s("127.0.0.1", port_);
    EXPECT_TRUE(s.connected());
    EXPECT_EQ(s.address().ipaddr(), "127.0.0.1");
    EXPECT_EQ(s.address().port(), port_);
    const int fd = s.handle();
    const int server = accept_one();
    ASSERT_GE(server, 0);

    s.connect(); // connected already: no new handle, no second connect
    EXPECT_EQ(s.handle(), fd);

    // 14 characters of request line plus two CR LF pairs make 18 bytes.
    EXPECT_EQ(s.send(std::string("GET / HTTP/1.0\r\n\r\n")), 18);
    // Zero-filled, so the 18 bytes received are followed by a terminator and can be compared as a
    // string.
    char buf[64] = {};
    ASSERT_TRUE(wait_readable(server, 5000));
    EXPECT_EQ(::recv(server, buf, sizeof buf, 0), 18);
    EXPECT_STREQ(buf, "GET / HTTP/1.0\r\n\r\n");

    ASSERT_EQ(::send(server, "world", 5, 0), 5);
    ASSERT_TRUE(wait_readable(fd, 5000));
    char in[16] = {};
    EXPECT_EQ(s.recv(in, sizeof in), 5);
    EXPECT_STREQ(in, "world");

    ::shutdown(server, SHUT_WR);
    // The end of the stream makes the descriptor readable although no data is left, so this wait
    // succeeds and recv has a 0 to report.
    ASSERT_TRUE(wait_readable(fd, 5000));
    EXPECT_EQ(s.recv(in, sizeof in), 0) << "orderly close reads as 0";

    s.close();
    EXPECT_FALSE(s.connected());
    EXPECT_FALSE(is_open(fd));
    // Cleared first, so that the EBADF seen below must come from this send and not from an earlier
    // call.
    errno = 0;
    EXPECT_LT(s.send("x", 1), 0);
    EXPECT_EQ(errno, EBADF);
    EXPECT_LT(s.recv(in, sizeof in), 0);
    // A closed socket keeps its counter: connect() does not reopen it.
    try {
        s.connect();
        ADD_FAILURE() << "connect on a closed socket succeeded";
    } catch (const vexa::socket_error& e) {
        EXPECT_STREQ(e.what(), "connect: Bad file descriptor");
    }
}

TEST_F(tcp_peer, refused_connection_throws_and_releases_the_handle) {
    // Bound but not listening: the kernel answers the SYN with a reset.
    int bound_port = 0;
    // Keeping this socket bound stops another process from taking the port and answering. It is
    // opened before the first descriptor reading and closed after the second, since either step
    // would shift the lowest free number.
    const int bound = vexa_test::loopback_tcp(0, false, bound_port);
    ASSERT_GE(bound, 0);

    const int free_before = next_free_descriptor();
    try {
        // When a constructor throws, the object's own destructor does not run, so the handle has
        // to be released on the way out. If 6 was the lowest free number before, it must be 6
        // again after the catch.
        tcp_socket s("127.0.0.1", bound_port);
        ADD_FAILURE() << "connected to a port nobody listens on";
    } catch (const vexa::socket_error& e) {
        EXPECT_STREQ(e.what(), "connect: Connection refused");
        EXPECT_EQ(e.code(), ECONNREFUSED);
    }
    EXPECT_EQ(next_free_descriptor(), free_before) << "the refused socket's handle leaked";
    ::close(bound);
}

TEST_F(tcp_peer, unresolvable_host_makes_no_handle) {
    const int free_before = next_free_descriptor();
    try {
        // The .invalid domain is reserved and never resolves, and the final dot keeps the resolver
        // from trying search domains. The error is a sockaddress_error, and the unchanged free
        // number below shows that no descriptor was left behind.
        tcp_socket s("nosuch.invalid.", port_);
        ADD_FAILURE() << "no sockaddress_error";
    } catch (const vexa::sockaddress_error& e) {
        EXPECT_STREQ(e.what(), "nosuch.invalid.: Non-existent address or service");
    }
    EXPECT_EQ(next_free_descriptor(), free_before);
}

TEST_F(tcp_peer, send_to_a_reset_peer_fails_without_sigpipe) {
    // Default disposition: a SIGPIPE would end this test binary.
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old);

    tcp_socket s("127.0.0.1", port_);
    const int server = accept_one();
    ASSERT_GE(server, 0);
    linger hard{};
    // Linger switched on with a time of zero makes close drop the connection with a reset. An
    // ordinary close would send a FIN, and the first send after that could still succeed.
    hard.l_onoff = 1;
    hard.l_linger = 0;
    ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    ::close(server); // zero linger: the peer sends a reset
    // The descriptor was closed by hand above, so TearDown must not close that number again.
    accepted_.clear();

    // The reset marks the socket readable. Waiting for it puts the sends below after its arrival.
    ASSERT_TRUE(wait_readable(s.handle(), 5000));
    // The first send after the reset reports ECONNRESET; the ones after it
    // EPIPE, which is when the kernel would raise SIGPIPE.
    const std::string chunk(1024, 'x');
    std::vector<int> errors;
    // Stops at the third failure; the limit of 1000 ends the loop if sends keep succeeding. The
    // expected list is ECONNRESET, EPIPE, EPIPE, of which only the last is checked.
    for (int round = 0; round < 1000 && errors.size() < 3; ++round) {
        errno = 0;
        if (s.send(chunk) < 0) errors.push_back(errno);
    }
    // Also guards errors.back(), which is undefined on an empty vector.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors.back(), EPIPE) << std::strerror(errors.back());
    ::sigaction(SIGPIPE, &old, nullptr);
}

// ---------------------------------------------------------------- icmp

// Opens a raw ICMP socket or says why it cannot.
bool open_icmp(icmp_socket*& s, const char* host, std::string& why) {
    // On success the caller owns the new object. On a refusal s keeps its old value, so the
    // fixture's null pointer stays null and deleting it does nothing.
    try {
        s = new icmp_socket(host);
        return true;
    } catch (const vexa::socket_error& e) {
        if (e.code() == EPERM || e.code() == EACCES) {
            why = std::string("raw ICMP sockets refused here: ") + e.what();
            return false;
        }
        // Any other socket_error is a real failure and must not turn into a skipped test.
        throw;
    }
}

// The Internet checksum: adds the data as big-endian 16-bit words, folds the carries back in and
// inverts the result. Bytes 08 00 00 00 12 34 00 01 add up to 0x1a35, whose complement is 0xe5ca.
// htons makes the value lie in memory as e5 ca, ready for memcpy into the packet.
std::uint16_t checksum(const void* data, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint32_t sum = 0;
    // Written as i + 1 < len because len - 1 would wrap round to a huge number for an empty input.
    for (std::size_t i = 0; i + 1 < len; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero: 0x78 adds 0x7800.
    if (len & 1) sum += static_cast<std::uint32_t>(p[len - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<std::uint16_t>(~sum));
}

std::vector<unsigned char> echo_request(std::uint16_t id, std::uint16_t seq, const std::string& payload) {
    std::vector<unsigned char> packet(sizeof(icmphdr) + payload.size());
    icmphdr h{};
    h.type = ICMP_ECHO;
    h.un.echo.id = htons(id);
    h.un.echo.sequence = htons(seq);
    std::memcpy(packet.data(), &h, sizeof h);
    std::memcpy(packet.data() + sizeof h, payload.data(), payload.size());
    // The sum has to be taken while the checksum field is still zero, which h{} sees to, and over
    // header and payload together. It is patched into the finished packet afterwards.
    const std::uint16_t sum = checksum(packet.data(), packet.size());
    std::memcpy(packet.data() + offsetof(icmphdr, checksum), &sum, sizeof sum);
    return packet;
}

class icmp_loopback : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A skip in SetUp leaves out the test body but not TearDown, which then deletes a null
        // pointer.
        if (!open_icmp(socket_, "127.0.0.1", why)) GTEST_SKIP() << why;
    }
    void TearDown() override { delete socket_; }

    // The first datagram the filter lets through, as (type, id, sequence, payload).
    struct seen {
        // Length and type start at -1 to mean nothing received. A type of 0 would not do, because
        // that is an echo reply.
        long length = -1;
        int type = -1;
        std::uint16_t id = 0;
        std::uint16_t sequence = 0;
        std::string payload;
    };
    // Sends one request with sequence 1 and returns the first datagram carrying the same id. If
    // none comes, the result holds the last foreign datagram or the initial values, so callers
    // have to look at more than the length.
    seen exchange(std::uint16_t id, const std::string& payload) {
        const auto packet = echo_request(id, 1, payload);
        EXPECT_EQ(socket_->send(packet.data(), packet.size()), static_cast<long>(packet.size()));
        // Raw sockets see every ICMP message on loopback, other processes' too:
        // skip those that are not ours.
        seen s;
        // Two limits: 100 datagrams in case of heavy foreign traffic, and five seconds of silence
        // for each wait.
        for (int round = 0; round < 100 && wait_readable(socket_->handle(), 5000); ++round) {
            unsigned char buf[2048];
            s.length = socket_->recv(buf, sizeof buf);
            // The smallest useful datagram is 20 + 8 = 28 bytes. The cast keeps the comparison
            // signed; without it a failed recv's -1 would become a huge unsigned value and pass as
            // long enough.
            if (s.length < static_cast<long>(sizeof(iphdr) + sizeof(icmphdr))) return s;
            // A raw socket hands over the IP header too.
            const std::size_t ihl = static_cast<std::size_t>(buf[0] & 0x0f) * 4;
            icmphdr h;
            std::memcpy(&h, buf + ihl, sizeof h);
            s.type = h.type;
            s.id = ntohs(h.un.echo.id);
            s.sequence = ntohs(h.un.echo.sequence);
            s.payload.assign(reinterpret_cast<const char*>(buf + ihl + sizeof h),
                             static_cast<std::size_t>(s.length) - ihl - sizeof h);
            if (s.id == id) return s;
        }
        return s;
    }
    static std::uint16_t our_id(int salt) {
        // Multiplying by 8 leaves room for salts 0 to 7 under each process id, so tests in one
        // process do not take each other's replies. Process 10000 with salt 1 gives 80001, cut to
        // 16 bits as 14465. Processes whose ids differ by 8192 share the same values.
        return static_cast<std::uint16_t>((::getpid() * 8 + salt) & 0xffff);
    }

    icmp_socket* socket_ = nullptr;
};

TEST_F(icmp_loopback, addresses_before_any_traffic) {
    EXPECT_TRUE(is_open(socket_->handle()));
    EXPECT_EQ(socket_->to().ipaddr(), "127.0.0.1");
    EXPECT_EQ(socket_->to().port(), 0);
    // from() is the zero address until a datagram has been received.
    EXPECT_EQ(socket_->from().ipaddr(), "0.0.0.0");
}

TEST_F(icmp_loopback, filter_decides_which_type_arrives_first) {
    // On loopback the socket sees its own request (type 8) as well as the reply (type 0).
    struct row {
        std::uint32_t pass;
        int type;
    };
    // Bit n of the mask lets type n through: the reply, type 0, needs mask 1, and the request,
    // type 8, needs mask 256.
    const row rows[] = {{1u << ICMP_ECHOREPLY, ICMP_ECHOREPLY}, {1u << ICMP_ECHO, ICMP_ECHO}};
    int salt = 0;
    for (const row& r : rows) {
        // A fresh id for each row, so that a late datagram from the row before cannot pass for
        // this one's.
        const std::uint16_t id = our_id(++salt);
        SCOPED_TRACE(r.type);
        ASSERT_TRUE(vexa::platform::set_icmp_filter(socket_->handle(), r.pass));
        // Drop whatever arrived before the filter was set.
        unsigned char junk[2048];
        // A wait of 0 ms ends the loop as soon as the queue is empty, and the count ends it if
        // foreign traffic keeps coming.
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
    ASSERT_TRUE(vexa::platform::set_icmp_filter(socket_->handle(), 1u << ICMP_ECHOREPLY));
    // Switched on before the request goes out, so that the reply arrives with stamping already in
    // force.
    ASSERT_TRUE(vexa::platform::enable_receive_timestamps(socket_->handle()));
    const timespec before = vexa::platform::realtime_now();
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
        n = vexa::platform::recvfrom_stamped(socket_->handle(), buf, sizeof buf, from, stamp, stamped);
        icmphdr h{};
        // A datagram that is too short leaves h zeroed, with id 0. That cannot match: with salt 5
        // the id leaves a remainder of 5 when divided by 8. The fixed offset relies on an IP
        // header without options.
        if (n >= static_cast<long>(sizeof(iphdr) + sizeof h)) std::memcpy(&h, buf + sizeof(iphdr), sizeof h);
        if (ntohs(h.un.echo.id) == id) break;
    }
    const timespec after = vexa::platform::realtime_now();
    EXPECT_EQ(n, static_cast<long>(sizeof(iphdr) + sizeof(icmphdr) + 5));
    EXPECT_EQ(vexa::platform::inet_ntoa(from.sin_addr.s_addr), "127.0.0.1");
    ASSERT_TRUE(stamped);
    // A double holds present-day epoch seconds to less than a microsecond, far finer than the half
    // second of tolerance below.
    const double b = static_cast<double>(before.tv_sec) + before.tv_nsec * 1e-9;
    const double s = static_cast<double>(stamp.tv_sec) + stamp.tv_nsec * 1e-9;
    const double a = static_cast<double>(after.tv_sec) + after.tv_nsec * 1e-9;
    // Generous: the stamp is CLOCK_REALTIME, between the two readings.
    EXPECT_GE(s, b - 0.5);
    EXPECT_LE(s, a + 0.5);
}

TEST_F(icmp_loopback, open_with_a_host_closes_the_old_handle_for_every_sharer) {
    // The copy shares the handle but keeps its own address. open() with a host closes the shared
    // handle, unlike open() without one, so the copy loses its handle and still names 127.0.0.1.
    // The new descriptor may reuse the old number, so the two numbers are not compared.
    const icmp_socket copy(*socket_);
    socket_->open("255.255.255.255");
    EXPECT_EQ(copy.handle(), vexa::platform::invalid_socket);
    EXPECT_EQ(socket_->to().ipaddr(), "255.255.255.255");
    EXPECT_TRUE(is_open(socket_->handle()));
    EXPECT_NE(socket_->handle(), vexa::platform::invalid_socket);
    EXPECT_EQ(copy.to().ipaddr(), "127.0.0.1");
}

TEST_F(icmp_loopback, failed_recv_leaves_buffer_zero_and_from_unchanged) {
    // Give from a value first.
    ASSERT_TRUE(vexa::platform::set_icmp_filter(socket_->handle(), 1u << ICMP_ECHOREPLY));
    ASSERT_EQ(exchange(our_id(6), "x").type, ICMP_ECHOREPLY);
    ASSERT_EQ(socket_->from().ipaddr(), "127.0.0.1");
    socket_->close();
    unsigned char buf[64];
    // Filled with a non-zero pattern, so that the zeros found afterwards must have been written by
    // the failing recv.
    std::memset(buf, 0xab, sizeof buf);
    EXPECT_LT(socket_->recv(buf, sizeof buf), 0);
    for (unsigned char c : buf) ASSERT_EQ(c, 0);
    EXPECT_EQ(socket_->from().ipaddr(), "127.0.0.1");
}

TEST(icmp_socket, unresolvable_host_throws_before_any_handle) {
    const int free_before = next_free_descriptor();
    try {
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
    // Setting the real, effective and saved ids together cannot be undone, so it happens in a
    // child.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipefd[0]);
        // This text reaches the parent if the constructor does not throw. The group is changed
        // before the user, because a process that has given up root may no longer change its
        // groups.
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
        // The child then leaves through _exit, which runs no exit handlers and does not flush
        // stdio buffers copied from the parent.
        const ssize_t ignored = ::write(pipefd[1], out.data(), out.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipefd[1]);
    char buf[256] = {};
    ASSERT_TRUE(wait_readable(pipefd[0], 10000));
    // One byte is held back, so the zero-filled buffer stays terminated.
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf - 1);
    ::close(pipefd[0]);
    // The child is reaped before the assertions, so a failing one does not leave a zombie.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(buf, ("open: Operation not permitted|" + std::to_string(EPERM)).c_str());
}

// ---------------------------------------------------------------- icmp open modes

struct open_case {
    const char* why;
    // Lowest and highest group allowed to open ICMP datagram sockets. "1 0" is an empty range, "0
    // 0" admits group 0 alone, and "0 2147483647" admits group 65534 as well.
    const char* range; // the namespace's net.ipv4.ping_group_range
    vexa::icmp::open_mode mode;
    bool unprivileged;   // opened as nobody (uid and gid 65534), without CAP_NET_RAW
    std::string outcome; // "raw", "datagram", or what() and code of the socket_error
};

using vexa::icmp::open_mode;

// The range looks at the group and not at privilege, which is why even root gets error 13 for a
// datagram socket under "1 0".
const open_case open_cases[] = {
        {"raw with the right", "1 0", open_mode::raw, false, "raw"},
        {"the raw socket comes first", "0 2147483647", open_mode::raw_or_datagram, false, "raw"},
        {"datagram where the range holds the group", "0 0", open_mode::datagram, false, "datagram"},
        {"datagram outside the range", "1 0", open_mode::datagram, false, "open: Permission denied|13"},
        {"refused raw falls back to datagram", "0 2147483647", open_mode::raw_or_datagram, true, "datagram"},
        // Both refused: the raw socket's refusal is the one to report.
        {"both refused", "1 0", open_mode::raw_or_datagram, true, "open: Operation not permitted|1"},
        {"no fallback unless asked", "0 2147483647", open_mode::raw, true, "open: Operation not permitted|1"},
};

// In a child, so that dropping root and the namespace stay there; the outcome comes back on a pipe.
std::string open_in_child(const open_case& c) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipefd[0]);
        std::string out;
        if (c.unprivileged &&
            (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
            out = "setresuid failed";
        } else {
            // Taken after the unused pipe end is closed, so the number can only differ later if
            // the socket left something open. s is gone by the second reading, whether the try
            // block ended normally or by a throw.
            const int free_before = next_free_descriptor();
            try {
                const icmp_socket s("127.0.0.1", c.mode);
                int type = 0;
                socklen_t len = sizeof type;
                ::getsockopt(s.handle(), SOL_SOCKET, SO_TYPE, &type, &len);
                // For an ICMP datagram socket the kernel keeps the echo id in the local port
                // field, so identifier() has to equal that port in host order and must not be 0. A
                // raw socket has no such id and reports 0.
                sockaddr_in local{};
                socklen_t local_len = sizeof local;
                ::getsockname(s.handle(), reinterpret_cast<sockaddr*>(&local), &local_len);
                if (s.datagram() != (type == SOCK_DGRAM)) {
                    out = "datagram() says otherwise than SO_TYPE";
                } else if (!s.datagram()) {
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
            // The suffix makes the string differ from the expected outcome, so a leak fails the
            // row even when the mode was right.
            if (next_free_descriptor() != free_before) out += " (a handle leaked)";
        }
        const ssize_t ignored = ::write(pipefd[1], out.data(), out.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string got;
    char buf[256];
    // Reads on to the end of the stream, which comes only because the parent has closed its own
    // write end. The ten-second wait and the 16 rounds bound a child that hangs or keeps writing.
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
        vexa_test::netns ns;
        // The setting belongs to the network namespace, so a new one for each row keeps the host's
        // range and the other rows untouched. It must be in place before the socket is opened.
        ASSERT_EQ(ns.sh(std::string("sysctl -qw net.ipv4.ping_group_range=\"") + c.range + "\""), 0);
        // Must stay alive across the call below, since the forked child inherits the namespace the
        // parent is in. Declared after ns, it is destroyed before it.
        const vexa_test::inside_netns inside(ns);
        EXPECT_EQ(open_in_child(c), c.outcome);
    }
}

} // namespace

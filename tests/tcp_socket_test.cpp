// ctest label: root
#include "vexa/net/tcp_socket.hpp"

#include "support/descriptors.hpp"
#include "support/faults.hpp"
#include "support/loopback.hpp"
#include "support/private_network.hpp"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Every case runs over IPv4 and over IPv6 loopback, with the same texts.
struct ipv4 {
    // AF_INET on Linux, written as a number; it selects both the socket template and the
    // listener's family.
    static constexpr int family = 2;
    static constexpr const char* loopback = "127.0.0.1";
};
struct ipv6 {
    // AF_INET6 on Linux.
    static constexpr int family = 10;
    static constexpr const char* loopback = "::1";
};
using families = ::testing::Types<ipv4, ipv6>;

// Gives each typed suite a readable suffix in the test names in place of the type's index.
struct family_name {
    template<class T>
    static std::string GetName(int) {
        return T::family == 2 ? "ipv4" : "ipv6";
    }
};
using vexa::platform::call;
using vexa_test::injected_fault;
using vexa_test::is_open;
using vexa_test::next_free_descriptor;
using vexa_test::wait_readable;

// Each test gets its own listener, on a port that SetUp stores in port_. The kernel completes a
// connection into the listen backlog without waiting for accept, so a test can construct its
// client first and call accept_one() afterwards on the same thread.
template<class Family>
class tcp_peer : public ::testing::Test {
protected:
    using tcp_socket = vexa::tcp::basic_socket<Family::family>;
    static constexpr const char* loopback = Family::loopback;

    void SetUp() override {
        listener_ = vexa_test::loopback_tcp(0, true, port_, 16, Family::family);
        ASSERT_GE(listener_, 0);
    }
    // Closes whatever accepted_ still lists, so a test that closes an accepted descriptor itself
    // must take it off the list first.
    void TearDown() override {
        for (int fd : accepted_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    // Waits up to five seconds, so a missing connection gives -1 and not a hang. The fixture keeps
    // ownership of the returned descriptor.
    int accept_one() {
        if (!wait_readable(listener_, 5000)) return -1;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) accepted_.push_back(fd);
        return fd;
    }

    int listener_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

TYPED_TEST_SUITE(tcp_peer, families, family_name);

TYPED_TEST(tcp_peer, connects_sends_and_receives) {
    typename TestFixture::tcp_socket s(this->loopback, this->port_);
    EXPECT_TRUE(s.connected());
    EXPECT_EQ(s.address().ipaddr(), this->loopback);
    EXPECT_EQ(s.address().port(), this->port_);
    const int fd = s.handle();
    const int server = this->accept_one();
    ASSERT_GE(server, 0);

    s.connect(); // connected already: no new handle, no second connect
    EXPECT_EQ(s.handle(), fd);

    EXPECT_EQ(s.send(std::string("GET / HTTP/1.0\r\n\r\n")), 18);
    // Zeroed and larger than the 18 bytes expected, so the received text ends in a null for the
    // string comparison.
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
    ASSERT_TRUE(wait_readable(fd, 5000));
    EXPECT_EQ(s.recv(in, sizeof in), 0) << "orderly close reads as 0";

    s.close();
    EXPECT_FALSE(s.connected());
    EXPECT_FALSE(is_open(fd));
    // Cleared so that the EBADF checked below must come from this send.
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

// The forms that give the error beside the count: each receive mode on one connection, and the
// error of a closed socket without errno.
TYPED_TEST(tcp_peer, counts_come_with_their_error) {
    typename TestFixture::tcp_socket s(this->loopback, this->port_);
    const int server = this->accept_one();
    ASSERT_GE(server, 0);
    // Starts as a failure that no call here should give, so a call that forgets to set it is
    // noticed.
    vexa::platform::error_code error(EINVAL);
    char in[16] = {};
    // The server has sent nothing yet, so a receive that does not wait has to report that it would
    // block.
    EXPECT_EQ(s.recv(in, sizeof in, error, vexa::receive_nowait), -1);
    EXPECT_TRUE(error.would_block()) << error.text();

    EXPECT_EQ(s.send("hello", 5, error), 5);
    EXPECT_TRUE(error.ok());
    ASSERT_TRUE(wait_readable(server, 5000));
    EXPECT_EQ(::recv(server, in, sizeof in, 0), 5);

    ASSERT_EQ(::send(server, "world", 5, 0), 5);
    ASSERT_TRUE(wait_readable(s.handle(), 5000));
    // The send above left this at success; a failure is put back so that ok() after the peek
    // proves the peek set it.
    error = vexa::platform::error_code(EINVAL);
    // Takes three of the five queued bytes without consuming them, which is why the discard below
    // still counts 5, not 2.
    EXPECT_EQ(s.recv(in, 3, error, vexa::receive_peek), 3);
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(std::string(in, 3), "wor");
    // Dropped uncopied, with no buffer: the peeked bytes were still queued.
    EXPECT_EQ(s.recv(nullptr, sizeof in, error, vexa::receive_discard | vexa::receive_nowait), 5);
    ::shutdown(server, SHUT_WR);
    ASSERT_TRUE(wait_readable(s.handle(), 5000));
    EXPECT_EQ(s.recv(in, sizeof in, error), 0);
    EXPECT_TRUE(error.ok()) << "an orderly close is no error";

    s.close();
    EXPECT_EQ(s.send("x", 1, error), -1);
    EXPECT_TRUE(error.bad_handle());
    // Back to success, so the bad handle reported next is the receive's own and not left from the
    // send.
    error = vexa::platform::error_code();
    EXPECT_EQ(s.recv(in, sizeof in, error), -1);
    EXPECT_TRUE(error.bad_handle());
}

TYPED_TEST(tcp_peer, refused_connection_throws_and_releases_the_handle) {
    // Bound but not listening: the kernel answers the SYN with a reset.
    int bound_port = 0;
    const int bound = vexa_test::loopback_tcp(0, false, bound_port, 16, TypeParam::family);
    ASSERT_GE(bound, 0);

    // Read after the bound socket is open, so that socket does not count as a difference. New
    // descriptors take the lowest free number, so a leaked one would move this value.
    const int free_before = next_free_descriptor();
    try {
        typename TestFixture::tcp_socket s(this->loopback, bound_port);
        ADD_FAILURE() << "connected to a port nobody listens on";
    } catch (const vexa::socket_error& e) {
        EXPECT_STREQ(e.what(), "connect: Connection refused");
        EXPECT_EQ(e.code(), ECONNREFUSED);
    }
    EXPECT_EQ(next_free_descriptor(), free_before) << "the refused socket's handle leaked";
    ::close(bound);
}

TYPED_TEST(tcp_peer, unresolvable_host_makes_no_handle) {
    const int free_before = next_free_descriptor();
    try {
        // The invalid top-level domain is reserved never to resolve, and the trailing dot keeps
        // resolver search domains from being appended.
        typename TestFixture::tcp_socket s("nosuch.invalid.", this->port_);
        ADD_FAILURE() << "no sockaddress_error";
    } catch (const vexa::sockaddress_error& e) {
        EXPECT_STREQ(e.what(), "nosuch.invalid.: Non-existent address or service");
    }
    EXPECT_EQ(next_free_descriptor(), free_before);
}

TYPED_TEST(tcp_peer, send_to_a_reset_peer_fails_without_sigpipe) {
    // Default disposition: a SIGPIPE would end this test binary.
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old);

    typename TestFixture::tcp_socket s(this->loopback, this->port_);
    const int server = this->accept_one();
    ASSERT_GE(server, 0);
    linger hard{};
    hard.l_onoff = 1;
    hard.l_linger = 0;
    ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    ::close(server); // zero linger: the peer sends a reset
    // The descriptor is closed already; left in the list, TearDown would close its number a second
    // time, perhaps after something else had taken it.
    this->accepted_.clear();

    // A reset makes the socket readable, so this wait ensures that it has arrived before the first
    // send.
    ASSERT_TRUE(wait_readable(s.handle(), 5000));
    // The first send after the reset reports ECONNRESET; the ones after it
    // EPIPE, which is when the kernel would raise SIGPIPE.
    const std::string chunk(1024, 'x');
    std::vector<int> errors;
    // Collects three failures so that the last lies well past the one that reports the reset; the
    // round limit keeps the loop finite if sends go on succeeding.
    for (int round = 0; round < 1000 && errors.size() < 3; ++round) {
        errno = 0;
        if (s.send(chunk) < 0) errors.push_back(errno);
    }
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors.back(), EPIPE) << std::strerror(errors.back());
    ::sigaction(SIGPIPE, &old, nullptr);
}

// Failures the kernel seldom gives on loopback. A connect that a signal interrupts goes on in the
// kernel, and its outcome is waited for; every failure leaves no handle behind.
struct connect_fault {
    call which;
    int code;
    int times;
};

// One row of the table: the faults are armed together before the socket is constructed, and the
// outcome is compared as a single text.
struct connect_case {
    const char* why;
    std::vector<connect_fault> faults;
    // For a failure the two parts are joined by a bar: ENOMEM from poll gives "connect: Cannot
    // allocate memory|12", with Linux's error number.
    std::string outcome; // "connected", or what() and code of the socket_error
};

const connect_case connect_cases[] = {
        {"no descriptor left", {{call::socket, EMFILE, 1}}, "socket: Too many open files|24"},
        {"connect interrupted, then finished", {{call::connect, EINTR, 1}}, "connected"},
        {"the wait for the outcome interrupted too",
         {{call::connect, EINTR, 1}, {call::poll, EINTR, 3}},
         "connected"},
        {"the wait for the outcome fails",
         {{call::connect, EINTR, 1}, {call::poll, ENOMEM, 1}},
         "connect: Cannot allocate memory|12"},
        {"no buffer for the connection",
         {{call::connect, ENOBUFS, 1}},
         "connect: No buffer space available|105"},
};

TYPED_TEST(tcp_peer, failures_of_the_calls_behind_connect) {
    for (const connect_case& c : connect_cases) {
        SCOPED_TRACE(c.why);
        const int free_before = next_free_descriptor();
        std::string outcome;
        {
            // Held by pointer so that clear() can end the faults early. When the constructor
            // throws, they end with the enclosing block instead, before the descriptor check.
            std::vector<std::unique_ptr<injected_fault>> faults;
            for (const connect_fault& f : c.faults)
                faults.push_back(std::make_unique<injected_fault>(f.which, f.code, f.times));
            try {
                typename TestFixture::tcp_socket s(this->loopback, this->port_);
                // Ends the injection once the constructor has returned, so the accept, send and
                // wait below meet the real calls.
                faults.clear();
                outcome = s.connected() ? "connected" : "not connected";
                const int server = this->accept_one();
                ASSERT_GE(server, 0);
                // Data must get through as well: connected() alone would not prove that an
                // interrupted connect was really finished.
                EXPECT_EQ(s.send("x", 1), 1);
                char byte = 0;
                ASSERT_TRUE(wait_readable(server, 5000));
                EXPECT_EQ(::recv(server, &byte, 1, 0), 1);
            } catch (const vexa::socket_error& e) {
                outcome = std::string(e.what()) + "|" + std::to_string(e.code());
            }
        }
        EXPECT_EQ(outcome, c.outcome);
        // Holds although the fixture keeps the accepted end open: the client took the lowest free
        // number and the server end a higher one, so destroying the client frees the same number
        // again.
        EXPECT_EQ(next_free_descriptor(), free_before) << "a handle leaked";
        // A connect reported as failed may have been made all the same: the next row must not
        // take it for its own.
        for (int round = 0; round < 4 && wait_readable(this->listener_, 0); ++round) this->accept_one();
    }
}

TYPED_TEST(tcp_peer, a_send_the_kernel_has_no_buffer_for_fails_without_a_throw) {
    typename TestFixture::tcp_socket s(this->loopback, this->port_);
    const int server = this->accept_one();
    ASSERT_GE(server, 0);
    {
        // Confined to this block, so the send after it reaches the kernel.
        const injected_fault fault(call::send, ENOBUFS);
        EXPECT_EQ(s.send(std::string("lost")), -1);
    }
    EXPECT_TRUE(s.connected());
    EXPECT_EQ(s.send(std::string("kept")), 4);
    char buf[16] = {};
    ASSERT_TRUE(wait_readable(server, 5000));
    // Exactly 4 bytes show that the failed send queued nothing; had it gone out too, "lostkept"
    // would make 8.
    EXPECT_EQ(::recv(server, buf, sizeof buf, 0), 4);
    EXPECT_STREQ(buf, "kept");
}

} // namespace

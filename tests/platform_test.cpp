// ctest label: unit
#include "vexa/platform.hpp"

#include "support/alarms.hpp"
#include "support/descriptors.hpp"
#include "support/faults.hpp"
#include "support/loopback.hpp"
#include "vexa/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

namespace platform = vexa::platform;
using vexa::platform::call;
using vexa_test::injected_fault;
using vexa_test::is_open;

// Gives whole and fractional seconds in one double: 2 s and 500000000 ns become 2.5. Near today's
// epoch seconds a double resolves about a quarter of a microsecond, so two close times may come
// out equal but never swapped. That is why the stamp checks below compare with >= and <=.
double seconds(const timespec& t) {
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

TEST(platform, sleep_ms_sleeps_on_through_signals) {
    // The ticker has to be armed before the first clock reading and stay so for the whole sleep,
    // or nothing interrupts it.
    vexa_test::alarm_ticker alarms(20000);
    ASSERT_TRUE(alarms.armed());
    const timespec before = platform::monotonic_now().value;
    platform::sleep_ms(200);
    const timespec after = platform::monotonic_now().value;
    // Proves that signals really came during the sleep; without them the duration below would say
    // nothing about sleeping on.
    EXPECT_GE(alarms.stop(), 2);
    // A sleep that ended at its first signal would fall short of this. The millisecond below 0.2
    // is tolerance, and the upper bound is wide so that a busy machine does not fail the test.
    EXPECT_GE(seconds(after) - seconds(before), 0.199);
    EXPECT_LT(seconds(after) - seconds(before), 5.0);
}

TEST(platform, error_text_is_the_c_library_text) {
    EXPECT_EQ(platform::error_text(ECONNREFUSED), "Connection refused");
    EXPECT_EQ(platform::error_text(EINTR), "Interrupted system call");
    // glibc appends the number to its generic text.
    EXPECT_EQ(platform::error_text(123456), "Unknown error 123456");
    EXPECT_EQ(platform::error_text(-1), "Unknown error -1");
    EXPECT_EQ(platform::error_code(EMFILE).text(), "Too many open files");
}

// Each errno a caller acts on answers exactly one of the names.
TEST(platform, error_codes_are_asked_by_name) {
    struct row {
        int code;
        // Names are joined by a space, in the order of the add calls. An empty string means that
        // none of these predicates holds, which is not the same as success: ECONNREFUSED has no
        // name here and still counts as failed.
        const char* names; // the predicates that hold, in the order below
    };
    // On Linux EAGAIN and EWOULDBLOCK are the same number, so those two rows repeat one check
    // there; on a platform that tells them apart both must answer would_block.
    const row rows[] = {
            {0, ""},
            {EINTR, "interrupted"},
            {EAGAIN, "would_block"},
            {EWOULDBLOCK, "would_block"},
            {EPERM, "no_rights"},
            {EACCES, "no_rights"},
            {EBADF, "bad_handle"},
            {EMFILE, "out_of_handles"},
            {ENFILE, "out_of_handles"},
            {ENOBUFS, "out_of_buffers"},
            {ENOMEM, "out_of_buffers"},
            {ECONNREFUSED, ""},
            {EINVAL, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(platform::error_text(r.code));
        const platform::error_code e(r.code);
        std::string names;
        // Collects every predicate that holds instead of stopping at the first, so an overlap
        // shows: a code answering to both no_rights and bad_handle would give "no_rights
        // bad_handle", which matches no row.
        const auto add = [&names](bool holds, const char* name) {
            if (holds) names += names.empty() ? name : std::string(" ") + name;
        };
        add(e.interrupted(), "interrupted");
        add(e.would_block(), "would_block");
        add(e.no_rights(), "no_rights");
        add(e.bad_handle(), "bad_handle");
        add(e.out_of_handles(), "out_of_handles");
        add(e.out_of_buffers(), "out_of_buffers");
        EXPECT_EQ(names, r.names);
        EXPECT_EQ(e.ok(), r.code == 0);
        EXPECT_EQ(e.failed(), r.code != 0);
        EXPECT_EQ(e.value(), r.code);
        // The free function and the member must agree for every code in the table, not only for
        // EPERM and EACCES.
        EXPECT_EQ(platform::is_permission_error(r.code), e.no_rights());
    }
    EXPECT_EQ(platform::error_code::invalid_argument().value(), EINVAL);
}

TEST(platform, a_failed_call_carries_its_own_errno) {
    // A real failure, not an injected one: errno is read at the call, and the result keeps it
    // whatever happens to errno afterwards.
    char c = 0;
    const platform::result<long> r = platform::recv(-1, &c, 1, 0);
    // Overwrites errno before the result is looked at: a result that read errno only when asked
    // would now see 0 and fail the checks below.
    errno = 0;
    EXPECT_EQ(r.value, -1);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.error.bad_handle());
    EXPECT_TRUE(platform::close_socket(-1).bad_handle());
    // 12345 is no socket type, so the kernel refuses it with EINVAL and there is no descriptor to
    // close afterwards.
    const platform::result<platform::handle_type> s = platform::open_socket(AF_INET, 12345, 0);
    EXPECT_EQ(s.value, platform::invalid_handle);
    EXPECT_EQ(s.error.value(), EINVAL);
}

// A UDP datagram to a port nobody listens on comes back from loopback as port unreachable. With
// IP_RECVERR the error waits on the socket's error queue: the ICMP message's type, code and sender,
// where the datagram went, and its start (for UDP, the payload).
TEST(platform, the_error_queue_holds_the_icmp_error_about_what_was_sent) {
    const platform::result<platform::handle_type> s =
            platform::open_socket(AF_INET, platform::kind_datagram, 0);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(platform::enable_receive_errors(s.value).ok());
    unsigned char buffer[64] = {};
    platform::queued_error e;
    // Nothing has been sent yet, so the queue is empty. Reading an error queue does not wait, even
    // on a blocking socket, hence would_block; it also shows that what is read later comes from
    // the send below.
    EXPECT_TRUE(platform::recv_queued_error(s.value, buffer, sizeof buffer, e).error.would_block());

    // A free port: bound once, then released.
    sockaddr_in to{};
    // The port stays 0 from the initialisation, so bind lets the kernel choose a free one;
    // local_address then tells which, and the send goes there.
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const platform::result<platform::handle_type> probe =
            platform::open_socket(AF_INET, platform::kind_datagram, 0);
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(platform::bind(probe.value, to).ok());
    to.sin_port = platform::local_address(probe.value).value.sin_port;
    platform::close_socket(probe.value);

    ASSERT_EQ(platform::sendto(s.value, "pair", 4, 0, to).value, 4);
    // A waiting queue entry raises POLLERR, which poll reports whether or not it was asked for. So
    // the count is 1 although only POLLIN is requested and no ordinary data arrives.
    pollfd p{s.value, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1) << "no error came";
    const platform::result<long> n = platform::recv_queued_error(s.value, buffer, sizeof buffer, e);
    ASSERT_TRUE(n.ok()) << n.error.text();
    EXPECT_EQ(n.value, 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), 4), "pair");
    EXPECT_TRUE(e.icmp);
    EXPECT_EQ(e.type, 3); // destination unreachable
    EXPECT_EQ(e.code, 3); // port unreachable
    // Loopback is both the target and the host that sent the ICMP error, so offender and
    // destination carry the same address; only the destination's port is compared.
    EXPECT_EQ(e.offender.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(e.destination.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(e.destination.sin_port, to.sin_port);
    // One datagram leaves one entry, and reading it took it off the queue.
    EXPECT_TRUE(platform::recv_queued_error(s.value, buffer, sizeof buffer, e).error.would_block());
    platform::close_socket(s.value);
}

// The same over IPv6 (IPV6_RECVERR): ICMPv6 destination unreachable (1), port unreachable (4),
// in the IPv6 records.
TEST(platform, the_error_queue_holds_the_icmpv6_error_about_what_was_sent) {
    const platform::result<platform::handle_type> s =
            platform::open_socket(AF_INET6, platform::kind_datagram, 0);
    ASSERT_TRUE(s.ok());
    // The family has to be named here because IPv6 has an option of its own for this, at another
    // protocol level.
    ASSERT_TRUE(platform::enable_receive_errors(s.value, AF_INET6).ok());
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    const platform::result<platform::handle_type> probe =
            platform::open_socket(AF_INET6, platform::kind_datagram, 0);
    ASSERT_TRUE(probe.ok());
    // A machine without IPv6 on loopback fails here, which is no fault of the code under test.
    // GTEST_SKIP returns from the test at once, so both sockets are closed first.
    if (platform::bind(probe.value, to).failed()) {
        platform::close_socket(probe.value);
        platform::close_socket(s.value);
        GTEST_SKIP() << "no ::1 here";
    }
    to.sin6_port = platform::local_address<sockaddr_in6>(probe.value).value.sin6_port;
    platform::close_socket(probe.value);

    ASSERT_EQ(platform::sendto(s.value, "pair", 4, 0, to).value, 4);
    pollfd p{s.value, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1) << "no error came";
    unsigned char buffer[64] = {};
    // The record type makes the difference from the IPv4 test: the same recv_queued_error call
    // fills sockaddr_in6 addresses when given this one.
    platform::queued_error6 e;
    const platform::result<long> n = platform::recv_queued_error(s.value, buffer, sizeof buffer, e);
    ASSERT_TRUE(n.ok()) << n.error.text();
    EXPECT_EQ(n.value, 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), 4), "pair");
    EXPECT_TRUE(e.icmp);
    EXPECT_EQ(e.type, 1); // destination unreachable
    EXPECT_EQ(e.code, 4); // port unreachable
    EXPECT_EQ(std::memcmp(&e.offender.sin6_addr, &in6addr_loopback, sizeof in6addr_loopback), 0);
    EXPECT_EQ(std::memcmp(&e.destination.sin6_addr, &in6addr_loopback, sizeof in6addr_loopback), 0);
    EXPECT_EQ(e.destination.sin6_port, to.sin6_port);
    EXPECT_TRUE(platform::recv_queued_error(s.value, buffer, sizeof buffer, e).error.would_block());
    platform::close_socket(s.value);
}

// Transmit stamps share the error queue with the ICMP errors: a UDP socket with both sends to a
// closed port on loopback, so each datagram leaves a stamp (no data, numbered 0, 1, ..., between
// the clock readings around its send) and brings back a port unreachable. Started anew, the
// numbering begins at 0 again. Over both families.
template<class Record>
struct stamp_family {
    // Declared without a general definition: each record type needs its own specialisation below,
    // and one without it fails to link.
    static Record loopback();
    // Tells the family by the size of the record, 16 bytes for sockaddr_in and 28 for sockaddr_in6
    // on Linux. Any type of another size would count as AF_INET, so a new record type needs more
    // than an entry in the type list.
    static constexpr int family = sizeof(Record) == sizeof(sockaddr_in6) ? AF_INET6 : AF_INET;
};
template<>
sockaddr_in stamp_family<sockaddr_in>::loopback() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
template<>
sockaddr_in6 stamp_family<sockaddr_in6>::loopback() {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    return a;
}

template<class Record>
class error_queue_stamps : public testing::Test {};
using stamp_records = testing::Types<sockaddr_in, sockaddr_in6>;
TYPED_TEST_SUITE(error_queue_stamps, stamp_records);

TYPED_TEST(error_queue_stamps, are_told_from_icmp_errors_and_numbered_from_each_start) {
    using record = TypeParam;
    const int family = stamp_family<record>::family;
    record to = stamp_family<record>::loopback();
    // A free port: bound once, then released.
    const platform::result<platform::handle_type> probe =
            platform::open_socket(family, platform::kind_datagram, 0);
    ASSERT_TRUE(probe.ok());
    if (platform::bind(probe.value, to).failed()) {
        platform::close_socket(probe.value);
        GTEST_SKIP() << "no loopback address of this family";
    }
    const record bound = platform::local_address<record>(probe.value).value;
    // Takes over the whole bound address, so that the port the kernel chose comes along without
    // naming a field that differs between the two families.
    std::memcpy(&to, &bound, sizeof to);
    platform::close_socket(probe.value);

    const platform::result<platform::handle_type> s =
            platform::open_socket(family, platform::kind_datagram, 0);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(platform::enable_receive_errors(s.value, family).ok());
    ASSERT_TRUE(platform::start_send_timestamps(s.value).ok());

    struct entries {
        std::vector<std::uint32_t> keys;
        std::vector<timespec> stamps;
        int errors = 0;
    };
    // Takes what the sends left until stamps and errors are all in, or two seconds have gone.
    const auto take = [&s](int sends) {
        // Stamp and ICMP error may be queued in either order, so the loop sorts them as they come
        // and ends only when it has enough of both. Only reads that find nothing count as waits:
        // 20 of them at up to 100 ms each make the two seconds.
        entries got;
        unsigned char buffer[64];
        for (int waits = 0;
             (static_cast<int>(got.keys.size()) < sends || got.errors < sends) && waits < 20;) {
            platform::basic_queued_error<record> e;
            const platform::result<long> n = platform::recv_queued_error(s.value, buffer, sizeof buffer, e);
            // Whatever made the read fail, it uses up one wait, so a lasting failure cannot keep
            // the loop going for ever.
            if (!n.ok()) {
                pollfd p{s.value, POLLIN, 0};
                poll(&p, 1, 100);
                ++waits;
                continue;
            }
            EXPECT_FALSE(e.sent && e.icmp);
            if (e.sent) {
                EXPECT_EQ(n.value, 0) << "a stamp carries no data";
                got.keys.push_back(e.key);
                got.stamps.push_back(e.sent_at);
            } else if (e.icmp) {
                EXPECT_EQ(n.value, 4) << "the error quotes the datagram";
                ++got.errors;
            }
        }
        return got;
    };

    // Each error is taken before the next send: it fails the next send until it is.
    const auto send_and_take = [&]() {
        // The kernel's stamps are wall-clock times, so the bounds around the send must come from
        // the realtime clock; readings of the monotonic clock could not be compared with them.
        const double before = seconds(platform::realtime_now().value);
        EXPECT_EQ(platform::sendto(s.value, "pair", 4, 0, to).value, 4);
        const double after = seconds(platform::realtime_now().value);
        const entries got = take(1);
        EXPECT_EQ(got.errors, 1);
        for (const timespec& t : got.stamps) {
            EXPECT_GE(seconds(t), before);
            EXPECT_LE(seconds(t), after);
        }
        // The number of stamps is checked by the callers through this list: a stamp that never
        // came leaves it empty, which differs from {0} as much as a wrong number does.
        return got.keys;
    };
    EXPECT_EQ(send_and_take(), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(send_and_take(), (std::vector<std::uint32_t>{1}));
    ASSERT_TRUE(platform::start_send_timestamps(s.value).ok());
    EXPECT_EQ(send_and_take(), (std::vector<std::uint32_t>{0}));
    platform::close_socket(s.value);
}

TEST(platform, fd_set_helpers_refuse_what_does_not_fit) {
    fd_set set;
    platform::fd_clear_all(set);
    struct row {
        int fd;
        bool fits;
    };
    // The rows sit on both sides of each limit: a set has room for 0 up to fd_setsize - 1, and -1
    // is what a failed open leaves behind. No descriptor needs to be open, since only bits of the
    // set are touched.
    const row rows[] = {{-1, false},
                        {0, true},
                        {platform::fd_setsize - 1, true},
                        {platform::fd_setsize, false},
                        {1500, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.fd);
        EXPECT_EQ(platform::fd_settable(r.fd), r.fits);
        // A bit outside the set would be written into neighbouring memory, so fd_add has to refuse
        // it, and fd_is_set has to answer false without reading there.
        EXPECT_EQ(platform::fd_add(r.fd, set), r.fits);
        EXPECT_EQ(platform::fd_is_set(r.fd, set), r.fits);
    }
}

TEST(platform, address_text_and_byte_order) {
    EXPECT_EQ(platform::inet_ntoa(platform::inet_addr("192.0.2.33")), "192.0.2.33");
    // This valid address is all ones, the same value as address_none, so a caller cannot tell it
    // from a failed conversion; the next line is a real failure, with five parts.
    EXPECT_EQ(platform::inet_addr("255.255.255.255"), platform::address_none);
    EXPECT_EQ(platform::inet_addr("1.2.3.4.5"), platform::address_none);
    EXPECT_EQ(platform::net_to_host16(platform::host_to_net16(0x1234)), 0x1234);
    const std::uint16_t n = platform::host_to_net16(0x0102);
    // The high byte comes first in memory on any host. The round trip above could not show this:
    // it would pass even if neither function swapped anything.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&n)[0], 0x01);
}

// A TCP connection on loopback, made through the seam.
class tcp_pair : public ::testing::Test {
protected:
    // One thread can do all this because the kernel completes the handshake for a listening socket
    // by itself: connect returns before accept is called. Port 0 lets the kernel choose, so the
    // client needs the address read back from the listener.
    void SetUp() override {
        listener_ = platform::open_socket(AF_INET, platform::kind_stream, 0).value;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = platform::inet_addr("127.0.0.1");
        ASSERT_TRUE(platform::bind(listener_, at).ok());
        ASSERT_TRUE(platform::listen(listener_, 1).ok());
        const platform::result<sockaddr_in> bound = platform::local_address(listener_);
        ASSERT_TRUE(bound.ok());
        client_ = platform::open_socket(AF_INET, platform::kind_stream, 0).value;
        ASSERT_TRUE(platform::connect(client_, bound.value).ok());
        server_ = platform::accept(listener_).value;
        ASSERT_GE(server_, 0);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when an assertion in SetUp has failed, so some of these
        // may never have been opened and still be -1.
        for (int fd : {client_, server_, listener_})
            if (fd >= 0) platform::close_socket(fd);
    }

    int listener_ = -1;
    int client_ = -1;
    int server_ = -1;
};

TEST_F(tcp_pair, receive_can_discard_without_a_buffer) {
    // MSG_TRUNC discards only on TCP sockets.
    const std::string data(3000, 'z');
    ASSERT_EQ(platform::send(server_, data.data(), data.size(), 0).value, 3000);
    long total = 0;
    // TCP keeps no message boundaries, so the 3000 bytes may arrive in several pieces. The rounds
    // are limited so that missing bytes end in a failed check, not an endless loop.
    for (int round = 0; round < 100 && total < 3000; ++round) {
        ASSERT_EQ(platform::wait_readable(client_, 5000).value, 1);
        // The length is far above what was sent, so each call drops all that has arrived; the null
        // pointer is never written to.
        const platform::result<long> n = platform::recv(client_, nullptr, 1 << 20, platform::recv_discard);
        ASSERT_GT(n.value, 0);
        total += n.value;
    }
    EXPECT_EQ(total, 3000);
    char c;
    // The connection is still open, so an empty socket gives would_block and not the 0 of a closed
    // one. It also shows that the bytes were consumed, not just counted.
    const platform::result<long> none = platform::recv(client_, &c, 1, platform::recv_nowait);
    EXPECT_LT(none.value, 0);
    EXPECT_TRUE(none.error.would_block());
}

// An armed call fails with the chosen code the chosen number of times, after the chosen number
// that go through, and touches nothing else.
TEST_F(tcp_pair, an_armed_call_fails_as_chosen) {
    struct row {
        const char* why;
        int code;
        int times;
        int skip;
        const char* outcome; // one letter per send: o went through, x failed with the code
    };
    const row rows[] = {
            {"once", ENOBUFS, 1, 0, "xooo"},
            {"twice after one", EINTR, 2, 1, "oxxo"},
            {"every call", EBADF, 100, 0, "xxxx"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        std::string outcome;
        long sent = 0;
        {
            const injected_fault fault(call::send, r.code, r.times, r.skip);
            for (int i = 0; i < 4; ++i) {
                const platform::result<long> n = platform::send(client_, "a", 1, 0);
                if (n.ok()) {
                    EXPECT_EQ(n.value, 1);
                    sent += n.value;
                    outcome += 'o';
                } else {
                    EXPECT_EQ(n.value, -1);
                    EXPECT_EQ(n.error.value(), r.code);
                    outcome += 'x';
                }
                // Other calls go on as ever.
                EXPECT_TRUE(platform::local_address(client_).ok());
            }
            // Calls let through by the skip do not count as taken: "oxxo" gives 2.
            EXPECT_EQ(fault.taken(), static_cast<int>(std::count(outcome.begin(), outcome.end(), 'x')));
        }
        EXPECT_EQ(outcome, r.outcome);
        // What failed was never sent; disarmed, the call goes through again.
        EXPECT_EQ(platform::send(client_, "b", 1, 0).value, 1);
        char buf[16];
        long got = 0;
        // Reads this row's bytes and the final "b": 3 + 1 for "xooo", 2 + 1 for "oxxo", 0 + 1 for
        // "xxxx". All rows share one connection, so each has to leave it empty for the next.
        for (int round = 0; round < 100 && got < sent + 1; ++round) {
            ASSERT_EQ(platform::wait_readable(server_, 5000).value, 1);
            got += platform::recv(server_, buf, sizeof buf, 0).value;
        }
        EXPECT_EQ(got, sent + 1);
    }
}

TEST(platform, an_armed_close_releases_the_descriptor_all_the_same) {
    const int fd = platform::open_socket(AF_INET, platform::kind_stream, 0).value;
    ASSERT_TRUE(is_open(fd));
    const injected_fault fault(call::close, EINTR);
    // Linux frees the descriptor even when close reports EINTR, and calling close again could hit
    // a number already reused. The armed failure has to act the same way, or callers would be
    // tested against the wrong behaviour.
    EXPECT_TRUE(platform::close_socket(fd).interrupted());
    EXPECT_FALSE(is_open(fd));
}

TEST(platform, an_armed_socket_call_makes_no_descriptor) {
    // New descriptors get the lowest free number, so a socket opened behind the reported failure
    // would take this one and change the second reading.
    const int free_before = vexa_test::next_free_descriptor();
    const injected_fault fault(call::socket, EMFILE);
    const platform::result<platform::handle_type> s =
            platform::open_socket(AF_INET, platform::kind_stream, 0);
    EXPECT_EQ(s.value, platform::invalid_handle);
    EXPECT_TRUE(s.error.out_of_handles());
    EXPECT_EQ(vexa_test::next_free_descriptor(), free_before);
}

TEST(platform, wake_timer_turns_readable_at_its_time_and_once_set_anew) {
    // Kept outside the block so that the number can still be examined after the timer is
    // destroyed.
    int fd = -1;
    {
        platform::wake_timer timer;
        EXPECT_EQ(timer.handle(), platform::invalid_handle) << "no descriptor before it is set";
        const timespec begin = platform::monotonic_now().value;
        ASSERT_TRUE(timer.ring_in(0.15).ok());
        fd = timer.handle();
        ASSERT_TRUE(is_open(fd));
        EXPECT_EQ(platform::wait_readable(fd, 50).value, 0) << "readable before its time";
        // Set anew, the earlier, sooner setting is gone.
        ASSERT_TRUE(timer.ring_in(0.3).ok());
        EXPECT_EQ(timer.handle(), fd);
        EXPECT_EQ(platform::wait_readable(fd, 5000).value, 1);
        const double took = seconds(platform::monotonic_now().value) - seconds(begin);
        // 50 ms of waiting plus the new 0.3 s make 0.35 s, less a millisecond of tolerance. Had
        // the first setting survived, the descriptor would have turned readable at 0.15 s.
        EXPECT_GE(took, 0.349);
        EXPECT_LT(took, 3.0);
        // Zero still rings: an all-zero setting would disarm the timer instead.
        ASSERT_TRUE(timer.ring_in(0).ok());
        EXPECT_EQ(platform::wait_readable(fd, 1000).value, 1);
    }
    EXPECT_FALSE(is_open(fd)) << "the descriptor outlived its timer";
}

TEST(platform, sleep_ms_sleeps_on_through_an_interruption_and_ends_on_another_failure) {
    struct row {
        const char* why;
        int code;
        double at_least;
    };
    const row rows[] = {{"interrupted twice", EINTR, 0.199}, {"a failure gives up", EINVAL, 0.0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        // The failures are injected, with no signal involved. EINVAL is armed only once on
        // purpose: a sleep that tried again would get through and take its 200 ms, which the 0.1 s
        // limit below would catch.
        const injected_fault fault(call::nanosleep, r.code, r.code == EINTR ? 2 : 1);
        const timespec before = platform::monotonic_now().value;
        platform::sleep_ms(200);
        const double slept = seconds(platform::monotonic_now().value) - seconds(before);
        EXPECT_EQ(fault.taken(), r.code == EINTR ? 2 : 1);
        // The two interruptions must not shorten the sleep: the whole 200 ms is still due after
        // them. For EINVAL the bound is 0, since giving up at once is the expected result.
        EXPECT_GE(slept, r.at_least);
        EXPECT_LT(slept, r.code == EINTR ? 5.0 : 0.1);
    }
}

} // namespace

namespace {

// The receiving side's view of a connection on loopback, after 300,000 bytes came in order: the
// kernel's longer struct gives the window (Linux 6.2 and later), which Debian 12's header lacks.
TEST(platform, the_receive_view_reads_past_the_header_s_struct) {
    int port = 0;
    const int listener = vexa_test::loopback_tcp(0, true, port);
    ASSERT_GE(listener, 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    const std::vector<char> data(300000, 'x');
    std::size_t sent = 0, got = 0;
    std::vector<char> buf(65536);
    for (int round = 0; round < 10000 && got < data.size(); ++round) {
        if (sent < data.size()) {
            const ssize_t n = ::send(server, data.data() + sent, data.size() - sent, MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        const ssize_t n = ::recv(client, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) got += static_cast<std::size_t>(n);
        if (n <= 0) ::usleep(1000);
    }
    ASSERT_EQ(got, data.size());
    const platform::result<platform::tcp_receive_view> v = platform::read_tcp_receive_view(client);
    ASSERT_TRUE(v.ok());
    EXPECT_GT(v.value.buffer, 0);
    EXPECT_GT(v.value.window, 0) << "a kernel before 6.2 leaves it at -1";
    EXPECT_LE(v.value.window, v.value.buffer);
    // Loopback's segments are up to 64 KB: at least 5, at most one per 100 bytes.
    EXPECT_GE(v.value.data_segments, 5u);
    EXPECT_LE(v.value.data_segments, 3000u);
    // Loopback may reorder (a sender moving between CPUs queues on two backlogs), never more
    // segments than came.
    EXPECT_LE(v.value.out_of_order, v.value.data_segments);
    {
        const injected_fault fault(call::getsockopt, ENOBUFS);
        EXPECT_EQ(platform::read_tcp_receive_view(client).error.value(), ENOBUFS);
    }
    EXPECT_TRUE(platform::read_tcp_receive_view(-1).error.bad_handle());
    // A kernel that gives less: what it leaves out stays unknown, what it gives is read.
    platform::detail::tcp_info_long info{};
    info.head.tcpi_rcv_rtt = 50000;
    info.tail.data_segs_in = 100;
    info.tail.rcv_ooopack = 7;
    info.tail.rcv_wnd = 65535;
    const struct {
        socklen_t len; // the kernel's answer, in bytes
        long rtt, window;
        std::uint64_t segments, late;
    } rows[] = {
            {104, 50000, -1, 0, 0},      // glibc's struct: up to tcpi_total_retrans
            {160, 50000, -1, 100, 0},    // Linux 4.6: data segments, no out-of-order count
            {232, 50000, -1, 100, 7},    // Debian 12's header: out-of-order count, no window
            {240, 50000, 65535, 100, 7}, // Linux 6.2 on: the window too
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.len);
        const platform::tcp_receive_view v = platform::receive_view_of(info, r.len, 4096);
        EXPECT_EQ(v.buffer, 4096);
        EXPECT_EQ(v.round_trip_us, r.rtt);
        EXPECT_EQ(v.window, r.window);
        EXPECT_EQ(v.data_segments, r.segments);
        EXPECT_EQ(v.out_of_order, r.late);
    }
    ::close(server);
    ::close(client);
    ::close(listener);
}

} // namespace

namespace {

// A receiver with the smallest buffer the kernel allows, sent to and not read: the datagrams
// past its room are counted as dropped, and those it kept are not.
TEST(platform, receive_drops_count_what_found_the_buffer_full) {
    const platform::result<platform::handle_type> r =
            platform::open_socket(AF_INET, platform::kind_datagram, 0);
    const platform::result<platform::handle_type> s =
            platform::open_socket(AF_INET, platform::kind_datagram, 0);
    ASSERT_TRUE(r.ok() && s.ok());
    ASSERT_TRUE(platform::set_option(r.value, SOL_SOCKET, SO_RCVBUF, 1).ok());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(platform::bind(r.value, to).ok());
    to.sin_port = platform::local_address(r.value).value.sin_port;
    EXPECT_EQ(platform::receive_drops(r.value).value, 0U);
    const std::vector<char> datagram(1400, 'x');
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(platform::sendto(s.value, datagram.data(), datagram.size(), 0, to).value, 1400);
    int kept = 0;
    char buffer[1500];
    while (::recv(r.value, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++kept;
    const platform::result<unsigned long> drops = platform::receive_drops(r.value);
    ASSERT_TRUE(drops.ok()) << drops.error.text();
    EXPECT_GT(kept, 0);
    EXPECT_EQ(drops.value, 100U - static_cast<unsigned long>(kept));
    platform::close_socket(r.value);
    platform::close_socket(s.value);
}

} // namespace

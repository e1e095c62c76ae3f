#include "vexa/platform.hpp"

#include "support/alarms.hpp"
#include "vexa/platform.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

namespace platform = vexa::platform;

double seconds(const timespec& t) {
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

TEST(platform, sleep_ms_sleeps_on_through_signals) {
    vexa_test::alarm_ticker alarms(20000);
    ASSERT_TRUE(alarms.armed());
    const timespec before = platform::monotonic_now();
    platform::sleep_ms(200);
    const timespec after = platform::monotonic_now();
    EXPECT_GE(alarms.stop(), 2);
    EXPECT_GE(seconds(after) - seconds(before), 0.199);
    EXPECT_LT(seconds(after) - seconds(before), 5.0);
}

TEST(platform, error_text_is_the_c_library_text) {
    EXPECT_EQ(platform::error_text(ECONNREFUSED), "Connection refused");
    EXPECT_EQ(platform::error_text(EINTR), "Interrupted system call");
    // glibc appends the number to its generic text.
    EXPECT_EQ(platform::error_text(123456), "Unknown error 123456");
    EXPECT_EQ(platform::error_text(-1), "Unknown error -1");
}

TEST(platform, fd_set_helpers_refuse_what_does_not_fit) {
    fd_set set;
    platform::fd_clear_all(set);
    struct row {
        int fd;
        bool fits;
    };
    const row rows[] = {{-1, false},
                        {0, true},
                        {platform::fd_setsize - 1, true},
                        {platform::fd_setsize, false},
                        {1500, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.fd);
        EXPECT_EQ(platform::fd_settable(r.fd), r.fits);
        EXPECT_EQ(platform::fd_add(r.fd, set), r.fits);
        EXPECT_EQ(platform::fd_is_set(r.fd, set), r.fits);
    }
}

TEST(platform, address_text_and_byte_order) {
    EXPECT_EQ(platform::inet_ntoa(platform::inet_addr("192.0.2.33")), "192.0.2.33");
    EXPECT_EQ(platform::inet_addr("255.255.255.255"), platform::address_none);
    EXPECT_EQ(platform::inet_addr("1.2.3.4.5"), platform::address_none);
    EXPECT_EQ(platform::net_to_host16(platform::host_to_net16(0x1234)), 0x1234);
    const std::uint16_t n = platform::host_to_net16(0x0102);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&n)[0], 0x01);
}

TEST(platform, tcp_receive_can_discard_without_a_buffer) {
    int sv[2];
    // A TCP pair on loopback: MSG_TRUNC discards only on TCP sockets.
    const int listener = platform::open_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = platform::inet_addr("127.0.0.1");
    ASSERT_EQ(platform::bind(listener, at), 0);
    ASSERT_EQ(platform::listen(listener, 1), 0);
    ASSERT_TRUE(platform::local_address(listener, at));
    sv[0] = platform::open_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(platform::connect(sv[0], at), 0);
    sv[1] = platform::accept(listener);
    ASSERT_GE(sv[1], 0);

    const std::string data(3000, 'z');
    ASSERT_EQ(platform::send(sv[1], data.data(), data.size(), 0), 3000);
    long total = 0;
    for (int round = 0; round < 100 && total < 3000; ++round) {
        pollfd p{sv[0], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        const long n = platform::recv(sv[0], nullptr, 1 << 20, platform::recv_discard);
        ASSERT_GT(n, 0);
        total += n;
    }
    EXPECT_EQ(total, 3000);
    char c;
    EXPECT_LT(platform::recv(sv[0], &c, 1, MSG_DONTWAIT), 0);
    EXPECT_EQ(platform::last_error(), EAGAIN);
    platform::close_socket(sv[0]);
    platform::close_socket(sv[1]);
    platform::close_socket(listener);
}

} // namespace

// ctest label: root
#include "ratefetch/measure_handler.hpp"

#include "ratefetch/measure_socket.hpp"
#include "support/descriptors.hpp"
#include "support/faults.hpp"
#include "support/loopback.hpp"
#include "support/private_network.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What the handler makes of a receive that fails: an interruption or an empty queue keeps the count
// going, any other failure ends it like the peer's close.
TEST(measure_handler, a_failed_receive_ends_the_count_only_when_it_is_no_pause) {
    struct row {
        int code;
        bool kept;
    };
    const row rows[] = {{EINTR, true}, {EAGAIN, true}, {ECONNRESET, false}, {ENOMEM, false}};
    int port = 0;
    // Port 80 of this test's own network namespace.
    const int listener = vexa_test::loopback_tcp(80, true, port);
    ASSERT_GE(listener, 0);
    for (const row& r : rows) {
        SCOPED_TRACE(r.code);
        auto socket = std::make_unique<ratefetch::measure_socket>("127.0.0.1");
        ASSERT_TRUE(vexa_test::wait_readable(listener, 5000));
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
        // The low mark keeps select and poll from calling 3 bytes readable; ask the queue itself.
        int queued = 0;
        for (int round = 0; round < 500 && queued < 3; ++round) {
            if (::ioctl(socket->handle(), FIONREAD, &queued) != 0 || queued < 3) ::usleep(10000);
        }
        ASSERT_EQ(queued, 3);
        vexa::basic_sockmanager<1, 2, 0> manager(vexa::clock_variant::millisecond);
        const ratefetch::measure_handler handler;
        {
            const vexa_test::injected_fault fault(vexa::platform::call::recv, r.code);
            EXPECT_EQ(handler(socket.get(), manager), r.kept);
        }
        EXPECT_EQ(socket->connected(), r.kept) << "the close line ends the connection";
        EXPECT_EQ(socket->bytes, 0u);
        if (r.kept) {
            // The bytes the failed receive left are counted by the next one.
            EXPECT_TRUE(handler(socket.get(), manager));
            EXPECT_EQ(socket->bytes, 3u);
        }
        ::close(peer);
    }
    ::close(listener);
}

} // namespace

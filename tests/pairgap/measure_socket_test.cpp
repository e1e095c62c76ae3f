// ctest label: root
#include "pairgap/measure_socket.hpp"

#include "pairgap/datagrams.hpp"
#include "support/inside_netns.hpp"
#include "support/process.hpp"

#include <cerrno>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/select.h>
#include <unistd.h>
#include <vector>

namespace {

using pairgap::datagram_result;
using pairgap::measure_socket;
using vexa_test::bytes;
using vexa_test::cut;
using vexa_test::datagram;
using vexa_test::hex;
using vexa_test::request;

// A measuring socket on a raw socket of its own. Needs the right to raw sockets.
class trial : public ::testing::Test {
protected:
    void SetUp() override {
        // Only this namespace's loopback traffic reaches the raw socket.
        inside_.reset(new vexa_test::inside_netns(ns_));
        try {
            socket_.reset(new measure_socket("127.0.0.1"));
        } catch (const vexa::socket_error& e) {
            if (e.code() == EPERM || e.code() == EACCES) GTEST_SKIP() << "no raw sockets: " << e.what();
            throw;
        }
        socket_->trial().begin_pair(10.0);
    }

    vexa_test::netns ns_;
    std::unique_ptr<vexa_test::inside_netns> inside_;
    std::unique_ptr<measure_socket> socket_;
};

bool readable(int fd, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{ms / 1000, (ms % 1000) * 1000L};
    return select(fd + 1, &set, nullptr, nullptr, &tv) > 0;
}

TEST_F(trial, receive_time_is_the_kernel_stamp_not_the_read) {
    // The reply sits in the socket for 100 ms before it is read: its receive time must be the
    // arrival, carried into the socket's clock, not the moment of the read.
    // The run's own identifier: the raw socket sees other runs' replies, and takes only its own.
    const bytes m = request(56, 0x4242, socket_->run_identifier());
    socket_->trial().expect_length(m.size());
    socket_->begin_pair();
    ASSERT_EQ(socket_->send(m.data(), m.size()), static_cast<long>(m.size()));
    socket_->record_send(0x4242);
    const double sent = socket_->trial().times().at(0x4242).sent;
    usleep(100000);
    bytes buffer(2048);
    bool got = false;
    for (int round = 0; round < 20 && !got && readable(socket_->handle(), 2000); ++round) {
        const pairgap::received_datagram r = socket_->receive(buffer.data(), buffer.size());
        const long n = r.length.value;
        const double t = r.at;
        ASSERT_GT(n, 0);
        if (socket_->take(buffer.data(), static_cast<std::size_t>(n), t) != datagram_result::recorded)
            continue;
        got = true;
        const double read_at = socket_->now();
        EXPECT_GE(t, sent - 0.001);
        EXPECT_LT(t, sent + 0.050);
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
    ASSERT_EQ(ns.sh("sysctl -qw net.ipv4.ping_group_range=\"0 0\""), 0);
    const vexa_test::inside_netns inside(ns);
    measure_socket socket("127.0.0.1", vexa::icmp::open_mode::datagram);
    ASSERT_TRUE(socket.datagram());
    ASSERT_NE(socket.identifier(), 0);
    socket.trial().expect_length(64);
    socket.begin_pair();
    for (std::uint16_t sequence = 0; sequence < 2; ++sequence) {
        const bytes m = request(56, sequence);
        ASSERT_EQ(socket.send(m.data(), m.size()), static_cast<long>(m.size()));
        socket.record_send(sequence);
    }
    bytes buffer(2048);
    bytes first;
    for (int round = 0; round < 10 && !socket.trial().complete() && readable(socket.handle(), 2000);
         ++round) {
        const pairgap::received_datagram got = socket.receive(buffer.data(), buffer.size());
        const long n = got.length.value;
        ASSERT_GT(n, 0);
        // No IPv4 header: the ICMP message alone, request's data included.
        EXPECT_EQ(n, 64);
        if (first.empty()) first.assign(buffer.begin(), buffer.begin() + n);
        EXPECT_EQ(socket.take(buffer.data(), static_cast<std::size_t>(n), got.at), datagram_result::recorded)
                << hex(cut(buffer, 8));
    }
    EXPECT_TRUE(socket.trial().complete());
    EXPECT_EQ(socket.trial().replies_in(), 2);
    EXPECT_EQ(socket.reply_from().ipaddr(), "127.0.0.1");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[4] << 8 | first[5], socket.identifier());

    // What a raw socket would have read for the same reply does not match here, nor does a reply
    // carrying another identifier.
    socket.trial().reset();
    socket.trial().expect_length(8);
    socket.trial().begin_pair(0.0);
    socket.trial().record_send(0, 0.001);
    const bytes raw_reply = datagram(5, 0, 0, socket.identifier(), 0);
    EXPECT_EQ(socket.take(raw_reply.data(), raw_reply.size(), 0.002), datagram_result::ignored);
    const bytes id_zero = datagram(0, 0, 0, 0, 0);
    EXPECT_EQ(socket.take(id_zero.data(), id_zero.size(), 0.002), datagram_result::ignored);
    const bytes ours = datagram(0, 0, 0, socket.identifier(), 0);
    EXPECT_EQ(socket.take(ours.data(), ours.size(), 0.002), datagram_result::recorded);
}

} // namespace

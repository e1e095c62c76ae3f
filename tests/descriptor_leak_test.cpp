// ctest label: root
#include "support/descriptors.hpp"
#include "support/faults.hpp"
#include "support/loopback.hpp"
#include "support/private_network.hpp"
#include "vexa/net/socket.hpp"
#include "vexa/net/sockmanager.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using stream_socket = vexa::basic_rawsocket<1, 2, 0>;
using stream_manager = vexa::basic_sockmanager<1, 2, 0>;

// Descriptor number -> what it refers to, so a failure names the leaked object.
std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> found;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return found;
    const int own = dirfd(dir);
    for (int round = 0; round < 100000; ++round) {
        const dirent* e = readdir(dir);
        if (e == nullptr) break;
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own) continue;
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        found[fd] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?");
    }
    closedir(dir);
    return found;
}

std::string difference(const std::map<int, std::string>& before, const std::map<int, std::string>& after) {
    std::string text;
    for (const auto& d : after)
        if (before.count(d.first) == 0) text += " +" + std::to_string(d.first) + " " + d.second;
    for (const auto& d : before)
        if (after.count(d.first) == 0) text += " -" + std::to_string(d.first) + " " + d.second;
    return text;
}

// A TCP socket bound to 127.0.0.1 with a port the kernel picked; listening
// unless asked not to, and then a connect to its port is refused while no
// one else can take the port.
class listener {
public:
    explicit listener(bool listening = true) {
        fd_ = vexa_test::loopback_tcp(0, listening, port_);
        if (fd_ < 0) throw std::runtime_error(std::string("listener: ") + std::strerror(errno));
    }
    ~listener() { close(); }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    int port() const { return port_; }
    int handle() const { return fd_; }
    int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Every test compares the descriptors open after it with those open before it.
class descriptor_leak : public ::testing::Test {
protected:
    void SetUp() override {
        // glibc may open what its look-ups need on first use and keep it; take
        // that one-time cost before the first count.
        vexa::basic_resolver<2> warm;
        warm.lookup("vexa-warm-up.invalid.");
        before_ = open_descriptors();
    }
    void TearDown() override {
        const auto after = open_descriptors();
        EXPECT_EQ(before_.size(), after.size()) << "descriptors changed:" << difference(before_, after);
    }

    std::size_t opened_since_start() const { return open_descriptors().size() - before_.size(); }

    std::map<int, std::string> before_;
};

TEST_F(descriptor_leak, raw_socket_copies_open_and_close) {
    {
        stream_socket a;
        EXPECT_EQ(opened_since_start(), 0u);
        a.open();
        ASSERT_NE(a.handle(), -1);
        EXPECT_EQ(opened_since_start(), 1u);

        stream_socket b(a);
        stream_socket c;
        c = a;
        EXPECT_EQ(opened_since_start(), 1u) << "copies share one handle";

        // A fresh handle for a; b and c keep the old one.
        a.open();
        EXPECT_EQ(opened_since_start(), 2u);
        EXPECT_NE(a.handle(), b.handle());

        // Assigning over the last other owner of the old handle: still shared by b.
        c = a;
        EXPECT_EQ(opened_since_start(), 2u);
        stream_socket& c_alias = c;
        c = c_alias;
        stream_socket& b_alias = b;
        b = b_alias;
        EXPECT_EQ(opened_since_start(), 2u);

        b.close();
        EXPECT_EQ(opened_since_start(), 1u);
        b.close();
        a.close();
        EXPECT_EQ(opened_since_start(), 0u);
        // Reopening a closed socket makes a new handle for it alone.
        c.open();
        EXPECT_EQ(opened_since_start(), 1u);
    }
    {
        // The last owner closes, whatever the order of destruction.
        auto* first = new stream_socket;
        first->open();
        auto* second = new stream_socket(*first);
        stream_socket third(*second);
        delete first;
        EXPECT_EQ(opened_since_start(), 1u);
        delete second;
        EXPECT_EQ(opened_since_start(), 1u);
    }
}

TEST_F(descriptor_leak, icmp_socket_to_loopback) {
    try {
        vexa::icmp::basic_socket<2> s("127.0.0.1");
        EXPECT_EQ(opened_since_start(), 1u);
        vexa::icmp::basic_socket<2> copy(s);
        // open(host) closes the shared handle for both, then takes a new one.
        s.open("127.0.0.1");
        EXPECT_EQ(opened_since_start(), 1u);
        EXPECT_EQ(copy.handle(), -1);
        // Nothing is sent: other tests' raw sockets on this host would see it.
    } catch (const vexa::socket_error& e) {
        if (e.code() == EPERM || e.code() == EACCES)
            GTEST_SKIP() << "raw ICMP sockets need more rights: " << e.what();
        throw;
    }
    EXPECT_THROW(vexa::icmp::basic_socket<2>("vexa-leak.invalid."), vexa::sockaddress_error);
}

TEST_F(descriptor_leak, icmpv6_socket_to_loopback) {
    try {
        vexa::icmp::basic_socket<10> s("::1");
        EXPECT_EQ(opened_since_start(), 1u);
        vexa::icmp::basic_socket<10> copy(s);
        s.open("::1");
        EXPECT_EQ(opened_since_start(), 1u);
        EXPECT_EQ(copy.handle(), -1);
    } catch (const vexa::socket_error& e) {
        if (e.code() == EPERM || e.code() == EACCES)
            GTEST_SKIP() << "raw ICMPv6 sockets need more rights: " << e.what();
        throw;
    }
    // An IPv4 address is no IPv6 one: refused before any handle.
    EXPECT_THROW(vexa::icmp::basic_socket<10>("127.0.0.1"), vexa::sockaddress_error);
}

TEST_F(descriptor_leak, tcp_connect_accept_and_close) {
    {
        listener l;
        for (int round = 0; round < 3; ++round) {
            vexa::tcp::basic_socket<2> s("127.0.0.1", l.port());
            const int peer = l.accept();
            ASSERT_GE(peer, 0);
            vexa::tcp::basic_socket<2> copy(s);
            EXPECT_EQ(s.send("x"), 1);
            char c = 0;
            EXPECT_EQ(::recv(peer, &c, 1, 0), 1);
            ::close(peer);
            if (round == 1) s.close();
            if (round == 2) {
                // Connecting a closed socket fails on the invalid handle and makes none.
                s.close();
                EXPECT_THROW(s.connect(), vexa::socket_error);
            }
        }
    }
}

TEST_F(descriptor_leak, failed_connect_to_closed_port) {
    listener bound(false);
    const std::size_t with_bound = opened_since_start();
    for (int round = 0; round < 5; ++round) {
        try {
            vexa::tcp::basic_socket<2> s("127.0.0.1", bound.port());
            FAIL() << "connected to a closed port";
        } catch (const vexa::socket_error& e) {
            EXPECT_EQ(e.code(), ECONNREFUSED) << e.what();
        }
        EXPECT_EQ(opened_since_start(), with_bound);
    }
}

TEST_F(descriptor_leak, failed_resolve) {
    for (int round = 0; round < 3; ++round) {
        EXPECT_THROW(vexa::tcp::basic_socket<2>("vexa-leak.invalid.", 80), vexa::sockaddress_error);
        vexa::basic_sockaddress<2, 6> a;
        EXPECT_THROW(a.assign("no-such-host.invalid.", 80), vexa::sockaddress_error);
    }
}

// Each failure the seam can be made to give on the way to a socket: whatever was opened before it
// is closed again.
TEST_F(descriptor_leak, failures_on_the_way_to_a_socket) {
    using vexa::platform::call;
    struct fault {
        call which;
        int code;
    };
    struct row {
        const char* why;
        bool icmp;
        std::vector<fault> faults;
        bool ipv6 = false; // the ICMPv6 socket to ::1
    };
    const row rows[] = {
            {"tcp: no descriptor", false, {{call::socket, EMFILE}}},
            {"tcp: connect fails", false, {{call::connect, ENOBUFS}}},
            {"tcp: the wait for an interrupted connect fails",
             false,
             {{call::connect, EINTR}, {call::poll, EBADF}}},
            {"icmp: raw refused, then the datagram socket's bind",
             true,
             {{call::socket, EPERM}, {call::bind, ENOBUFS}}},
            {"icmp: raw refused, then its identifier unread",
             true,
             {{call::socket, EACCES}, {call::getsockname, ENOBUFS}}},
            {"icmpv6: raw refused, then the datagram socket's bind",
             true,
             {{call::socket, EPERM}, {call::bind, ENOBUFS}},
             true},
            {"icmpv6: raw refused, then its identifier unread",
             true,
             {{call::socket, EACCES}, {call::getsockname, ENOBUFS}},
             true},
    };
    listener l;
    const std::size_t with_listener = opened_since_start();
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        std::vector<std::unique_ptr<vexa_test::injected_fault>> faults;
        for (const fault& f : r.faults)
            faults.push_back(std::make_unique<vexa_test::injected_fault>(f.which, f.code));
        try {
            if (r.icmp && r.ipv6) {
                vexa::icmp::basic_socket<10> s("::1", vexa::icmp::open_mode::raw_or_datagram);
            } else if (r.icmp) {
                vexa::icmp::basic_socket<2> s("127.0.0.1", vexa::icmp::open_mode::raw_or_datagram);
            } else {
                vexa::tcp::basic_socket<2> s("127.0.0.1", l.port());
            }
            ADD_FAILURE() << "no socket_error";
        } catch (const vexa::socket_error&) {}
        // A connect reported as failed may have been made: its peer end is the listener's to drop.
        for (int round = 0; round < 4 && vexa_test::wait_readable(l.handle(), 0); ++round)
            ::close(l.accept());
        EXPECT_EQ(opened_since_start(), with_listener);
    }
}

// Reads until the peer closes, then asks to be dropped.
struct drain_handler {
    int* reads;
    bool operator()(stream_socket* socket, stream_manager&) {
        ++*reads;
        char buf[256];
        auto* s = static_cast<vexa::tcp::basic_socket<2>*>(socket);
        return s->recv(buf, sizeof buf) > 0;
    }
};

struct keep_handler {
    bool operator()(stream_socket*, stream_manager&) { return true; }
};

TEST_F(descriptor_leak, manager_drops_socket_in_handler) {
    listener l;
    const std::size_t with_listener = opened_since_start();
    {
        stream_manager m;
        int reads = 0;
        m.add(new vexa::tcp::basic_socket<2>("127.0.0.1", l.port()), drain_handler{&reads});
        const int peer = l.accept();
        ASSERT_GE(peer, 0);
        ASSERT_EQ(::send(peer, "hello", 5, MSG_NOSIGNAL), 5);
        ::close(peer);
        m.timeout(10.0);
        for (int round = 0; round < 10 && m.size() > 0; ++round) m.start();
        EXPECT_EQ(m.size(), 0u);
        EXPECT_GE(reads, 1);
        EXPECT_EQ(opened_since_start(), with_listener) << "the dropped socket is closed at once";
    }
}

TEST_F(descriptor_leak, manager_destroyed_with_sockets_registered) {
    listener l;
    const std::size_t with_listener = opened_since_start();
    int peers[3] = {-1, -1, -1};
    {
        stream_manager m;
        for (int& peer : peers) {
            m.add(new vexa::tcp::basic_socket<2>("127.0.0.1", l.port()), keep_handler{});
            peer = l.accept();
        }
        auto* unconnected = new stream_socket;
        unconnected->open();
        m.add(unconnected, keep_handler{});
        // A copy of a registered socket hands its handler to that entry and is
        // deleted; the shared handle stays open for the entry.
        m.add(new stream_socket(*unconnected), keep_handler{});
        EXPECT_EQ(m.size(), 4u);
        EXPECT_EQ(opened_since_start(), with_listener + 7);
    }
    for (int peer : peers) ::close(peer);
    EXPECT_EQ(opened_since_start(), with_listener);
}

} // namespace

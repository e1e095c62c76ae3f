// ctest label: unit
#include "vexa/net/sockmanager.hpp"

#include "support/alarms.hpp"
#include "support/descriptors.hpp"
#include "support/faults.hpp"
#include "support/loopback.hpp"
#include "support/stop_request.hpp"
#include "support/stopped_child.hpp"
#include "vexa/net/sockmanager.hpp"
#include "vexa/net/stop.hpp"
#include "vexa/net/tcp_socket.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using manager = vexa::basic_sockmanager<1, 2, 0>;
using rawsocket = vexa::basic_rawsocket<1, 2, 0>;
using tcp_socket = vexa::tcp::basic_socket<2>;

using vexa_test::is_open;
using vexa_test::wait_readable;

// A client socket that counts its own destructions.
struct counted_socket : tcp_socket {
    // The base constructor connects at once, so a listener has to be there before a counted_socket
    // is made.
    counted_socket(int port, int* destroyed) : tcp_socket("127.0.0.1", port), destroyed_(destroyed) {}
    // A copy shares the descriptor and also the counter, so destroying a copy counts like
    // destroying the first object.
    counted_socket(const counted_socket& other) = default;
    ~counted_socket() override { ++*destroyed_; }
    // Points at the fixture's counter, which has to outlive every socket made with it.
    int* destroyed_;
};

// A socket that takes over a descriptor number chosen by the test.
struct adopted_socket : rawsocket {
    // This is no tcp_socket, so the dynamic_cast in test_handler yields null for it and the data
    // is drained with plain recv instead.
    explicit adopted_socket(int fd) { adopt(fd); }
};

// What test_handler does after draining the socket: keep, terminate and close return true, drop
// returns false, and raise throws out of the handler.
enum class action { keep, drop, terminate, raise, close };

// Shared between the test and every copy the manager makes.
struct journal {
    std::vector<int> calls; // handles, in call order
    std::vector<std::pair<int, action>> actions;
    int passes_seen = 0;
    // The first entry for a handle decides. A handle without an entry is kept, so a test only has
    // to list the sockets that should behave differently.
    action for_handle(int h) const {
        for (const auto& a : actions)
            if (a.first == h) return a.second;
        return action::keep;
    }
};

struct test_handler {
    // All copies of a handler write to the same journal. Its use_count also shows how many handler
    // copies are still alive, which several tests use to prove that the manager let go of one.
    std::shared_ptr<journal> log;
    std::string tag;
    // The return value decides about the entry: true leaves the socket registered, false makes the
    // manager remove and delete it.
    bool operator()(rawsocket* s, manager& m) {
        // Recorded before anything else, as the close action further down changes the handle.
        log->calls.push_back(s->handle());
        // Drain so the socket is not readable in the next cycle.
        char buf[256];
        auto* t = dynamic_cast<tcp_socket*>(s);
        if (t != nullptr)
            t->recv(buf, sizeof buf);
        else
            ::recv(s->handle(), buf, sizeof buf, MSG_DONTWAIT);
        switch (log->for_handle(s->handle())) {
        case action::keep:
            return true;
        case action::drop:
            return false;
        case action::terminate:
            m.terminate();
            return true;
        case action::raise:
            throw std::runtime_error("handler failed on " + tag);
        case action::close:
            // The registered object itself is closed here, so after the handler returns true the
            // manager finds an entry whose socket no longer has the handle it was filed under.
            s->close(); // and keeps it, which changes its handle while registered
            return true;
        }
        return true;
    }
};

class manager_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The listener's port comes back through port_, and client() connects to it.
        listener_ = vexa_test::loopback_tcp(0, true, port_, 128);
        ASSERT_GE(listener_, 0);
        // A new journal for each test, with the fixture as its one owner. A use_count of 1
        // therefore means that no handler copy is left.
        log_ = std::make_shared<journal>();
    }
    // Only the server ends and the listener are closed here. The clients belong to the manager
    // they were added to, or to the test when they were not added.
    void TearDown() override {
        for (int fd : servers_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }

    // A connected client (heap, for the manager) and its server end.
    counted_socket* client() {
        auto* c = new counted_socket(port_, &destroyed_);
        // Waiting until the connection is pending keeps accept4 from blocking the test. As each
        // client is accepted before the next one is made, servers_[i] is always the peer of the
        // i-th client.
        EXPECT_TRUE(wait_readable(listener_, 5000));
        const int server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(server, 0);
        servers_.push_back(server);
        return c;
    }
    // Makes the client at index i readable.
    void feed(std::size_t i, int client_fd) {
        ASSERT_EQ(::send(servers_.at(i), "d", 1, 0), 1);
        // The byte must have arrived before start() is called; otherwise tests that expect several
        // sockets in a single pass would depend on timing. A failing ASSERT here leaves feed, not
        // the calling test.
        ASSERT_TRUE(wait_readable(client_fd, 5000));
    }
    test_handler handler(const std::string& tag = "h") { return test_handler{log_, tag}; }

    int listener_ = -1;
    int port_ = 0;
    int destroyed_ = 0;
    std::vector<int> servers_;
    std::shared_ptr<journal> log_;
};

double now() {
    return vexa::clock_seconds();
}

TEST_F(manager_fixture, starts_empty_and_returns_at_once_without_sockets) {
    manager m;
    EXPECT_EQ(m.size(), 0u);
    // The default of -1 means no limit, so with nothing registered start() has to return by
    // itself; a wait would never end.
    EXPECT_EQ(m.timeout(), -1.0);
    const double t0 = now();
    m.start();
    EXPECT_LT(now() - t0, 1.0);
}

TEST_F(manager_fixture, add_null_registers_nothing_and_drops_the_handler) {
    manager m;
    // A named handler, so the count below is predictable: one share in the fixture and one in h. A
    // copy kept by the manager would make it three.
    test_handler h = handler();
    EXPECT_FALSE(m.add(static_cast<rawsocket*>(nullptr), h));
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(log_.use_count(), 2) << "only the test and h hold the journal";
}

// Adds the clock variant as a parameter to the ordinary fixture, so both tests of this class run
// once for each clock.
class manager_timeout : public manager_fixture, public ::testing::WithParamInterface<vexa::clock_variant> {};

TEST_P(manager_timeout, time_limit_without_data) {
    manager m(GetParam());
    counted_socket* c = client();
    ASSERT_TRUE(m.add(c, handler()));
    m.timeout(0.3);
    EXPECT_EQ(m.timeout(), 0.3);
    const double t0 = now();
    m.start();
    const double waited = now() - t0;
    // The lower bound is a little under the 0.3 s limit to allow for the coarseness of the clocks.
    // The upper bound is wide, since a loaded machine may wake the process late.
    EXPECT_GE(waited, 0.28);
    EXPECT_LT(waited, 5.0);
    EXPECT_TRUE(log_->calls.empty());
    // Reaching the limit removes nothing; the same socket is used again for the second call.
    EXPECT_EQ(m.size(), 1u);
    // The limit counts from the start of each start() call.
    feed(0, c->handle());
    m.start();
    // A limit counted from the first call would have expired already and the handler would not
    // run. It runs exactly once: it drains the byte, and the socket then stays quiet until the
    // limit.
    EXPECT_EQ(log_->calls, std::vector<int>{c->handle()});
}

INSTANTIATE_TEST_SUITE_P(clocks, manager_timeout,
                         ::testing::Values(vexa::clock_variant::precise, vexa::clock_variant::millisecond),
                         [](const ::testing::TestParamInfo<vexa::clock_variant>& info) {
                             return info.param == vexa::clock_variant::precise ? "precise" : "millisecond";
                         });

// After SIGSTOP and SIGCONT in the middle of a wait the kernel restarts select with the time that
// was left at the stop. The wait must still end at its limit on the clock: here at the continue,
// as the limit passed while the child was stopped, not the stopped time later (6 s).
TEST_P(manager_timeout, a_stop_and_continue_does_not_stretch_the_limit) {
    counted_socket* c = client();
    const vexa::clock_variant variant = GetParam();
    test_handler h = handler();
    // With a stop at 0.2 s that lasts 3.0 s, the limit falls into the stopped time and start()
    // should return at about 3.2 s. A select resumed with its remaining 2.8 s would end at about
    // 6.0 s, well above the upper bound of 4.7.
    const double took = vexa_test::seconds_waited_across_a_stop(
            [c, variant, h] {
                manager m(variant);
                m.add(c, h);
                m.timeout(3.0);
                m.start();
            },
            0.2, 3.0);
    // The manager lived in the child and freed the child's copy of the socket. The parent's object
    // was never registered in this process, so it is deleted here.
    delete c;
    ASSERT_GT(took, 0) << "the child did not report";
    EXPECT_GE(took, 2.98);
    EXPECT_LT(took, 4.7);
}

TEST_F(manager_fixture, handler_dropping_its_only_socket_ends_start) {
    auto m = std::make_unique<manager>();
    counted_socket* c = client();
    const int fd = c->handle();
    ASSERT_TRUE(m->add(c, handler()));
    log_->actions = {{fd, action::drop}};
    feed(0, fd);
    m->start(); // no limit: only the removal ends it
    EXPECT_EQ(m->size(), 0u);
    EXPECT_EQ(destroyed_, 1);
    EXPECT_FALSE(is_open(fd));
    // The handler went in as a temporary, so once the entry is removed only the fixture's share
    // may remain.
    EXPECT_EQ(log_.use_count(), 1) << "the handler copy outlived its socket";
    EXPECT_EQ(log_->calls, std::vector<int>{fd});
}

TEST_F(manager_fixture, two_readable_sockets_in_one_pass) {
    struct row {
        action first;
        action second;
        std::size_t size_after;
        const char* why;
    };
    // The first column is for the lower handle and the second for the higher one. None of the rows
    // sets a limit, so every start() has to end through a removal or through terminate().
    const row rows[] = {
            {action::drop, action::terminate, 1, "first removed: the second is still called"},
            {action::terminate, action::keep, 2, "terminate: the pass still reaches the second"},
            {action::drop, action::drop, 0, "both removed: the last removal ends start()"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        log_->calls.clear();
        manager m;
        counted_socket* a = client();
        counted_socket* b = client();
        ASSERT_TRUE(m.add(a, handler("a")));
        ASSERT_TRUE(m.add(b, handler("b")));
        // The manager goes by handle number and not by the order of the add calls, so the actions
        // are assigned by number after both sockets exist.
        const int lo = std::min(a->handle(), b->handle());
        const int hi = std::max(a->handle(), b->handle());
        log_->actions = {{lo, r.first}, {hi, r.second}};
        // servers_ keeps growing over the rounds, hence the indices from its end: the last two
        // entries are the peers of a and b. Both are fed before start() so that one pass finds
        // them together.
        feed(servers_.size() - 2, a->handle());
        feed(servers_.size() - 1, b->handle());
        m.start();
        EXPECT_EQ(log_->calls, (std::vector<int>{lo, hi})) << "one pass, in handle order";
        EXPECT_EQ(m.size(), r.size_after);
    }
}

TEST_F(manager_fixture, terminate_before_start_has_no_effect) {
    manager m;
    counted_socket* c = client();
    ASSERT_TRUE(m.add(c, handler()));
    feed(0, c->handle());
    // start() has to clear an earlier request. If it stayed in force, start() would return before
    // its limit of 0.2 s, and the lower bound below catches that.
    m.terminate();
    m.timeout(0.2);
    const double t0 = now();
    m.start();
    EXPECT_EQ(log_->calls, std::vector<int>{c->handle()});
    EXPECT_GE(now() - t0, 0.18) << "start() stopped at the earlier terminate()";
}

TEST_F(manager_fixture, second_add_for_a_registered_handle_replaces_the_handler) {
    manager m;
    counted_socket* registered = client();
    const int fd = registered->handle();
    // A separate journal for the first handler shows two things: when that handler is released,
    // and that it is never called afterwards.
    auto first_log = std::make_shared<journal>();
    ASSERT_TRUE(m.add(registered, test_handler{first_log, "first"}));

    // Another object sharing the handle: the entry keeps the registered object.
    ASSERT_TRUE(m.add(new counted_socket(*registered), handler("second")));
    // The copy has the same handle and so finds the existing entry instead of making a second one.
    // Deleting it must not close the descriptor, which the registered object still uses.
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(destroyed_, 1) << "the object passed in is deleted";
    EXPECT_TRUE(is_open(fd)) << "the registered object still owns the handle";
    EXPECT_EQ(first_log.use_count(), 1) << "the old handler was released";

    // The very object that is registered: nothing may be deleted.
    ASSERT_TRUE(m.add(registered, handler("third")));
    EXPECT_EQ(destroyed_, 1);

    feed(0, fd);
    m.timeout(0.2);
    m.start();
    // Of three handlers only the last may run. One call in the shared journal, and none in the
    // first, means that nothing was dispatched twice.
    EXPECT_TRUE(first_log->calls.empty());
    EXPECT_EQ(log_->calls, std::vector<int>{fd});
    EXPECT_EQ(registered->handle(), fd);
}

// A registered socket whose handle changes behind the manager's back: the manager must neither
// file it twice nor free it twice. The other socket is registered first with the higher number,
// so that a stale key sends a look-up the wrong way down the map.
TEST_F(manager_fixture, a_registered_socket_whose_handle_changes) {
    enum class change { copy_closes_then_added_again, copy_closes_then_number_reused, handler_closes };
    struct row {
        change how;
        const char* why;
    };
    const row rows[] = {
            {change::copy_closes_then_added_again, "closed through a copy, then the same object added again"},
            {change::copy_closes_then_number_reused,
             "closed through a copy, then a new socket on its number"},
            {change::handler_closes, "its handler closes it and returns true"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        destroyed_ = 0;
        log_->calls.clear();
        log_->actions.clear();
        // Sockets created in this round, s and other; the row that reuses the number adds a third.
        // Compared with the number of destructions once the manager is gone.
        int made = 2;
        {
            manager m;
            counted_socket* s = client();
            counted_socket* other = client();
            const int fd = s->handle();
            // The kernel hands out the lowest free number, so s, made first, is below other. The
            // order of the two add calls below is the reverse of that.
            ASSERT_LT(fd, other->handle());
            ASSERT_TRUE(m.add(other, handler("other")));
            ASSERT_TRUE(m.add(s, handler("s")));
            switch (r.how) {
            case change::copy_closes_then_added_again: {
                // The temporary copy shares the descriptor with s, so closing it closes s as well.
                // It is a plain tcp_socket and therefore does not count in destroyed_.
                tcp_socket(*s).close();
                // add still returns true, but the closed object is released at once and only other
                // remains. The pointer s must not be used after this call.
                ASSERT_TRUE(m.add(s, handler("again")));
                EXPECT_EQ(m.size(), 1u) << "a closed socket can never be waited on again";
                break;
            }
            case change::copy_closes_then_number_reused: {
                tcp_socket(*s).close();
                // The old entry is still filed under fd when a new socket with that very number
                // arrives. The stale one has to give way, and the new one must not be taken for
                // it.
                counted_socket* reused = client();
                ++made;
                ASSERT_EQ(reused->handle(), fd) << "the kernel hands out the lowest free number";
                ASSERT_TRUE(m.add(reused, handler("reused")));
                EXPECT_EQ(m.size(), 2u);
                log_->actions = {{fd, action::terminate}};
                feed(servers_.size() - 1, fd);
                m.timeout(2.0);
                m.start();
                EXPECT_EQ(log_->calls, std::vector<int>{fd});
                break;
            }
            case change::handler_closes:
                log_->actions = {{fd, action::close}};
                // Index size minus 2 is the peer of s, because other was made after it.
                feed(servers_.size() - 2, fd);
                m.timeout(0.3);
                m.start();
                EXPECT_EQ(log_->calls, std::vector<int>{fd});
                EXPECT_EQ(m.size(), 1u);
                break;
            }
            // Checked while the manager still exists: the release must happen during the add or
            // the pass, not as late as the manager's destructor.
            EXPECT_EQ(destroyed_, 1) << "the changed socket is released at once, and once";
        }
        EXPECT_EQ(destroyed_, made) << "each socket destroyed exactly once";
    }
}

TEST_F(manager_fixture, handler_exception_propagates_and_the_entry_stays) {
    manager m;
    counted_socket* c = client();
    ASSERT_TRUE(m.add(c, handler("raiser")));
    // The action leaves the handler by an exception, so there is no return value for the manager
    // to act on; the entry and its socket must stay as they were.
    log_->actions = {{c->handle(), action::raise}};
    feed(0, c->handle());
    try {
        m.start();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "handler failed on raiser");
    }
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(destroyed_, 0);
}

TEST_F(manager_fixture, only_the_first_64_handles_are_waited_on) {
    manager m;
    std::vector<int> handles;
    for (int i = 0; i < 70; ++i) {
        counted_socket* c = client();
        handles.push_back(c->handle());
        ASSERT_TRUE(m.add(c, handler()));
    }
    // All 70 sockets are readable, so the six that are not called were left out by the manager and
    // not by a lack of data.
    for (std::size_t i = 0; i < handles.size(); ++i) feed(i, handles[i]);
    m.timeout(0.3);
    m.start();
    // The manager takes the lowest numbers first, so after sorting, the first 64 are the expected
    // calls, in that order and once each.
    std::sort(handles.begin(), handles.end());
    handles.resize(64);
    EXPECT_EQ(log_->calls, handles);
    EXPECT_EQ(m.size(), 70u);
}

TEST_F(manager_fixture, waits_on_the_highest_handle_in_the_set) {
    // select looks at descriptors below its first argument only: a fixed 64
    // would never see this one.
    constexpr int high = 200;
    static_assert(high < FD_SETSIZE, "");
    manager m;
    counted_socket* source = client();
    // The duplicate refers to the same connection, so the peer in servers_[0] still reaches it
    // after source and its lower number are gone.
    ASSERT_EQ(::dup2(source->handle(), high), high);
    delete source;
    ASSERT_TRUE(m.add(new adopted_socket(high), handler()));
    log_->actions = {{high, action::terminate}};
    feed(0, high);
    m.timeout(5.0);
    const double t0 = now();
    m.start();
    EXPECT_EQ(log_->calls, std::vector<int>{high});
    // Well under the 5 s limit, so it was the data that ended the wait and not the limit.
    EXPECT_LT(now() - t0, 4.0);
}

// select failing as the kernel seldom lets it on loopback: a failure propagates and leaves the
// entries registered; an interruption is waited through.
TEST_F(manager_fixture, failed_select_throws_and_keeps_the_entries) {
    struct row {
        int code;
        // How often select fails before the real call goes through. The EINTR row fails three
        // times in a row, so waiting again only once would not be enough.
        int times;
        const char* what; // "" for no throw
    };
    const row rows[] = {
            {EBADF, 1, "select: Bad file descriptor"},
            {ENOMEM, 1, "select: Cannot allocate memory"},
            {EINTR, 3, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.code);
        // The manager of the round before has destroyed its socket, which has been counted; each
        // round starts from zero again.
        destroyed_ = 0;
        manager m;
        counted_socket* c = client();
        ASSERT_TRUE(m.add(c, handler()));
        m.timeout(0.3);
        std::string what;
        const double t0 = now();
        {
            // The fault lives in this inner block only, so the injection has ended before the next
            // round. taken() confirms that select was really reached and failed the expected
            // number of times.
            const vexa_test::injected_fault fault(vexa::platform::call::select, r.code, r.times);
            try {
                m.start();
            } catch (const vexa::socket_error& e) {
                what = e.what();
                EXPECT_EQ(e.code(), r.code);
            }
            EXPECT_EQ(fault.taken(), r.times);
        }
        EXPECT_EQ(what, r.what);
        if (what.empty()) {
            EXPECT_GE(now() - t0, 0.28) << "an interrupted wait ended start() early";
        }
        EXPECT_EQ(m.size(), 1u);
        // A failure must not change the setting either, so that a caller can simply call start()
        // again.
        EXPECT_EQ(m.timeout(), 0.3);
        EXPECT_TRUE(log_->calls.empty());
        EXPECT_EQ(destroyed_, 0);
    }
}

// Without its backstop timer (no descriptor left, or the timer refused) a wait is as select makes
// it: it still ends at its limit, and it is no failure.
TEST_F(manager_fixture, a_wait_without_its_timer_still_ends_at_its_limit) {
    // In the first round the timer cannot be created; in the second it can be created but not set.
    // Both must come to the same result, a wait that ends by select's own time limit.
    for (const vexa::platform::call which :
         {vexa::platform::call::timerfd_create, vexa::platform::call::timerfd_settime}) {
        SCOPED_TRACE(static_cast<int>(which));
        manager m;
        ASSERT_TRUE(m.add(client(), handler()));
        m.timeout(0.3);
        const vexa_test::injected_fault fault(which, EMFILE);
        const double t0 = now();
        EXPECT_NO_THROW(m.start());
        // Shows that the wait did ask for the timer. Without this check the test would also pass
        // if no timer were used at all.
        EXPECT_EQ(fault.taken(), 1);
        EXPECT_GE(now() - t0, 0.28);
        EXPECT_LT(now() - t0, 5.0);
    }
}

// Descriptors at or above FD_SETSIZE must never be written into an fd_set.
class high_descriptor : public manager_fixture {
protected:
    void SetUp() override {
        manager_fixture::SetUp();
        rlimit lim{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
        // Kept before any change, so that TearDown can put the old limit back for the tests that
        // follow.
        saved_ = lim;
        // dup2 refuses a target number at or above the soft limit, so the limit has to be higher
        // than high_fd: here 1516, which leaves some room.
        if (lim.rlim_cur < static_cast<rlim_t>(high_fd) + 16) {
            lim.rlim_cur = static_cast<rlim_t>(high_fd) + 16;
            // The soft limit may not exceed the hard one. Raising the hard limit takes a
            // privilege, and without it setrlimit fails and the test is skipped.
            if (lim.rlim_max < lim.rlim_cur) lim.rlim_max = lim.rlim_cur;
            if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE";
        }
    }
    void TearDown() override {
        // The descriptors of the base fixture are closed first, then the old limit is restored.
        manager_fixture::TearDown();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

    static constexpr int high_fd = 1500;
    static_assert(high_fd >= FD_SETSIZE, "");
    rlimit saved_{};
};

TEST_F(high_descriptor, is_not_waited_on_and_nothing_breaks) {
    manager m;
    counted_socket* low = client();
    counted_socket* source = client();
    ASSERT_EQ(::dup2(source->handle(), high_fd), high_fd);
    delete source;
    ASSERT_TRUE(m.add(low, handler("low")));
    // The socket is registered like any other and counts in size(), although it will not be
    // watched. Being too high is no reason for add to refuse it.
    ASSERT_TRUE(m.add(new adopted_socket(high_fd), handler("high")));
    feed(0, low->handle());
    // Index 1 is the peer of source, whose connection lives on under high_fd. Both sockets have
    // data, so the handler being called for low alone is a decision of the manager.
    feed(1, high_fd);
    m.timeout(0.3);
    m.start();
    EXPECT_EQ(log_->calls, std::vector<int>{low->handle()});
    EXPECT_EQ(m.size(), 2u);
    EXPECT_TRUE(is_open(high_fd));
}

TEST_F(high_descriptor, alone_and_without_a_limit_is_an_error_not_a_hang) {
    manager m;
    counted_socket* source = client();
    ASSERT_EQ(::dup2(source->handle(), high_fd), high_fd);
    delete source;
    ASSERT_TRUE(m.add(new adopted_socket(high_fd), handler()));
    feed(0, high_fd);
    try {
        // There is no limit, and the only socket cannot be put into the set, so nothing could ever
        // end this wait. The manager has to report that as an error, even though data is ready on
        // the descriptor.
        m.start();
        ADD_FAILURE() << "start() returned";
    } catch (const vexa::socket_error& e) {
        EXPECT_STREQ(e.what(), "select: Invalid argument");
    }
    EXPECT_TRUE(log_->calls.empty());
}

TEST_F(manager_fixture, signals_during_the_wait_are_not_failures) {
    manager m;
    ASSERT_TRUE(m.add(client(), handler()));
    m.timeout(0.5);

    vexa_test::alarm_ticker alarms(40000);
    ASSERT_TRUE(alarms.armed());
    const double t0 = now();
    EXPECT_NO_THROW(m.start());
    const double waited = now() - t0;
    // Guards the test itself: with no interruption, the check of the waited time would prove
    // nothing about EINTR.
    EXPECT_GE(alarms.stop(), 2) << "the wait was never interrupted";
    EXPECT_GE(waited, 0.48) << "an interrupted wait ended start() early";
    EXPECT_LT(waited, 5.0);
    EXPECT_TRUE(log_->calls.empty());
}

TEST_F(manager_fixture, no_limit_for_zero_negative_and_nan) {
    // A comparison with NaN is false, so a test written as "limit <= 0" would miss it, and NaN has
    // to be treated as no limit too.
    const double limits[] = {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()};
    for (double limit : limits) {
        SCOPED_TRACE(limit);
        log_->calls.clear();
        manager m;
        counted_socket* c = client();
        ASSERT_TRUE(m.add(c, handler()));
        // With no limit in force, the terminate() made on arrival of the data is what ends
        // start().
        log_->actions = {{c->handle(), action::terminate}};
        m.timeout(limit);
        // Data arrives only after a while; a limit would have ended the wait first.
        const int server = servers_.back();
        // Sends after 0.3 s. If one of the values were taken as a limit that has already passed,
        // start() would return with an empty journal, and the check after the join would fail.
        std::thread late([server] {
            ::usleep(300000);
            ::send(server, "d", 1, 0);
        });
        m.start();
        late.join();
        EXPECT_EQ(log_->calls, std::vector<int>{c->handle()});
    }
}

// A stop request (SIGINT, SIGTERM) ends a wait that has no limit on an idle peer, whichever way it
// comes: before the wait, as a signal that interrupts the select, or as a signal that another
// thread takes while the select goes on, which is the signal landing between the look at the
// flag and the wait. A lost stop shows as the watchdog's data, sent after 5 s.
enum class stop_way { before_start, signal_to_the_waiting_thread, signal_to_another_thread };

struct stop_case {
    const char* why;
    stop_way way;
    // 0 in the row without a signal, where the request is made directly before start().
    int sig;
};

class manager_stop : public manager_fixture {
protected:
    void SetUp() override {
        manager_fixture::SetUp();
        ASSERT_TRUE(vexa::catch_stop_signals());
        // The stop flag belongs to the whole process, so it is cleared before the test, and again
        // in TearDown so that later tests do not see it.
        vexa::reset_stop();
    }
    void TearDown() override {
        vexa::reset_stop();
        manager_fixture::TearDown();
    }
};

TEST_F(manager_stop, ends_a_wait_without_limit_promptly) {
    const stop_case cases[] = {
            {"requested before start", stop_way::before_start, 0},
            {"SIGINT interrupts the select", stop_way::signal_to_the_waiting_thread, SIGINT},
            {"SIGTERM interrupts the select", stop_way::signal_to_the_waiting_thread, SIGTERM},
            {"SIGINT taken by another thread", stop_way::signal_to_another_thread, SIGINT},
            {"SIGTERM taken by another thread", stop_way::signal_to_another_thread, SIGTERM},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.why);
        vexa::reset_stop();
        log_->calls.clear();
        manager m;
        counted_socket* client_socket = client();
        ASSERT_TRUE(m.add(client_socket, handler()));
        // Only for the bad case: if the stop is lost, the watchdog's byte calls the handler, which
        // terminates the wait. The test then fails instead of hanging.
        log_->actions = {{client_socket->handle(), action::terminate}};
        const int server = servers_.back();
        if (c.way == stop_way::before_start) vexa_test::request_stop();

        std::atomic<bool> returned{false};
        // Taken here, in the thread that will call start(); inside the helper pthread_self() would
        // name the helper.
        const pthread_t waiter = ::pthread_self();
        std::thread helper([&] {
            ::usleep(200000);
            if (c.way == stop_way::signal_to_the_waiting_thread) ::pthread_kill(waiter, c.sig);
            // The helper signals itself, so the select in the waiting thread gets no EINTR. The
            // wait can then end only if the signal handler also wakes select in some other way.
            if (c.way == stop_way::signal_to_another_thread) ::pthread_kill(::pthread_self(), c.sig);
            // 500 rounds of 10 ms give the 5 s of the watchdog. The flag is looked at in each
            // round, so the helper ends soon after start() has returned.
            for (int round = 0; round < 500 && !returned; ++round) ::usleep(10000);
            if (!returned) ::send(server, "d", 1, 0);
        });
        const double t0 = now();
        m.start();
        const double waited = now() - t0;
        returned = true;
        helper.join();

        EXPECT_TRUE(vexa::stop_requested());
        // The first bound is below the helper's own delay of 0.2 s, so the earlier request alone
        // must have ended the wait. The second allows for that delay and stays clear of the 5 s.
        EXPECT_LT(waited, c.way == stop_way::before_start ? 0.1 : 2.0);
        EXPECT_TRUE(log_->calls.empty()) << "the stop was lost; the watchdog's data ended the wait";
        EXPECT_EQ(m.size(), 1u);
    }
}

TEST_F(manager_stop, every_later_wait_ends_at_once_until_reset) {
    manager m;
    counted_socket* c = client();
    ASSERT_TRUE(m.add(c, handler()));
    vexa_test::request_stop();
    m.timeout(5.0);
    // If the first start() used the request up, the second would last its full 5 s. The request
    // has to stay until reset_stop() takes it back.
    for (int run = 0; run < 3; ++run) {
        const double t0 = now();
        m.start();
        EXPECT_LT(now() - t0, 0.1);
    }
    // The pipe's byte is gone with the reset: the wait lasts its limit again, it does not spin.
    vexa::reset_stop();
    m.timeout(0.3);
    const double t0 = now();
    m.start();
    // A wake-up left over from the request would end this wait early, so the lower bound checks
    // that reset_stop() cleared more than the flag.
    EXPECT_GE(now() - t0, 0.28);
    EXPECT_LT(now() - t0, 3.0);
    EXPECT_TRUE(log_->calls.empty());
}

TEST_F(manager_stop, other_signals_still_wait_again) {
    // With the stop handlers in place, SIGALRM stays what it was: an EINTR to wait through.
    manager m;
    ASSERT_TRUE(m.add(client(), handler()));
    m.timeout(0.5);
    vexa_test::alarm_ticker alarms(40000);
    ASSERT_TRUE(alarms.armed());
    const double t0 = now();
    m.start();
    const double waited = now() - t0;
    EXPECT_GE(alarms.stop(), 2);
    EXPECT_GE(waited, 0.48);
    // An alarm must not be mistaken for a stop request, although both interrupt the same select.
    EXPECT_FALSE(vexa::stop_requested());
}

// The manager of IPv6 sockets is the same template: handlers get the socket as the family's own.
TEST(manager6, dispatches_ipv6_sockets_in_handle_order_and_drops_them) {
    int port = 0;
    const int listener = vexa_test::loopback_tcp(0, true, port, 16, AF_INET6);
    // A system without IPv6 on loopback cannot run this test, which is no failure of the manager.
    if (listener < 0) GTEST_SKIP() << "no ::1 to listen on here";
    using manager6 = vexa::basic_sockmanager<1, 10, 0>;
    using socket6 = vexa::tcp::basic_socket<10>;
    struct dropping_handler {
        std::shared_ptr<std::vector<std::string>> seen;
        bool operator()(vexa::basic_rawsocket<1, 10, 0>* s, manager6&) {
            auto* t = dynamic_cast<socket6*>(s);
            char buf[16] = {};
            // On the wrong type or an unexpected read the socket is kept. It then still counts in
            // size() when start() returns at its limit, and the test fails there.
            if (t == nullptr || t->recv(buf, sizeof buf) != 1) return true;
            // buf starts out as zeros and receives one byte, so the text appended after the
            // address is properly terminated.
            seen->push_back(t->address().ipaddr() + " " + buf);
            return false;
        }
    };
    auto seen = std::make_shared<std::vector<std::string>>();
    std::vector<int> servers;
    std::vector<int> handles;
    {
        manager6 m;
        for (int i = 0; i < 2; ++i) {
            // The first client gets the lower number, so its "a" must be seen before the "b" of
            // the second; the expected list relies on this.
            auto* c = new socket6("::1", port);
            handles.push_back(c->handle());
            ASSERT_TRUE(m.add(c, dropping_handler{seen}));
            ASSERT_TRUE(wait_readable(listener, 5000));
            servers.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            ASSERT_GE(servers.back(), 0);
        }
        ASSERT_EQ(::send(servers[0], "a", 1, 0), 1);
        ASSERT_EQ(::send(servers[1], "b", 1, 0), 1);
        ASSERT_TRUE(wait_readable(handles[0], 5000));
        ASSERT_TRUE(wait_readable(handles[1], 5000));
        // A safeguard only: both handlers return false, and the removal of the last socket ends
        // start() long before the 5 s.
        m.timeout(5);
        m.start();
        EXPECT_EQ(m.size(), 0u);
    }
    EXPECT_EQ(*seen, (std::vector<std::string>{"::1 a", "::1 b"}));
    // The manager deleted the clients as their handlers dropped them, so their descriptors must be
    // closed. The server ends belong to the test and are closed after this check, so their numbers
    // cannot confuse it.
    for (const int h : handles) EXPECT_FALSE(is_open(h));
    for (const int fd : servers) ::close(fd);
    ::close(listener);
}

} // namespace

// ctest label: root
#include "pairgap/measure_handler.hpp"
#include "pairgap/measure_socket.hpp"
#include "pairgap/outcome.hpp"
#include "pairgap/schedule.hpp"
#include "pairgap/settings.hpp"
#include "support/inside_netns.hpp"
#include "support/process.hpp"

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using pairgap::measure_handler;
using pairgap::measure_socket;
using pairgap::run_outcome;
using pairgap::run_settings;
using manager_type = vexa::basic_sockmanager<3, 2, 1>;

// A schedule run inside a namespace of the test's own, against its loopback.
class schedule : public ::testing::Test {
protected:
    void SetUp() override {
        inside_.reset(new vexa_test::inside_netns(ns_));
        try {
            socket_ = new measure_socket("127.0.0.1");
        } catch (const vexa::socket_error& e) {
            if (e.code() == EPERM || e.code() == EACCES) GTEST_SKIP() << "no raw sockets: " << e.what();
            throw;
        }
        socket_->trial().start_sending();
        settings_.host = "127.0.0.1";
        settings_.length = 1458;
        settings_.verbose = true;
    }

    void run() {
        const auto begin = std::chrono::steady_clock::now();
        outcome_ = pairgap::run_pairs(settings_, socket_, manager_, handler_, out_, err_);
        took_ = vexa_test::seconds_since(begin);
    }

    vexa_test::netns ns_;
    std::unique_ptr<vexa_test::inside_netns> inside_;
    manager_type manager_;
    measure_socket* socket_ = nullptr; // the manager's once added
    measure_handler handler_{1458 + 1024};
    run_settings settings_;
    run_outcome outcome_;
    std::ostringstream out_, err_;
    double took_ = 0;
};

TEST_F(schedule, one_pair_back_to_back_gives_one_sample_and_no_pause) {
    manager_.add(socket_, handler_);
    settings_.interval = 0;
    settings_.count = 2;
    run();
    EXPECT_LT(took_, 4.0);
    EXPECT_FALSE(outcome_.dropped);
    ASSERT_EQ(outcome_.samples(), 1);
    EXPECT_EQ(outcome_.address, "127.0.0.1");
    EXPECT_TRUE(std::regex_match(out_.str(), std::regex(R"(sample 1 send \d\.\d{3} ms recv \d\.\d{3} ms\n)")))
            << out_.str();
    EXPECT_EQ(err_.str(), "");
    EXPECT_TRUE(socket_->trial().times().empty());
    EXPECT_EQ(socket_->trial().state(), pairgap::pair_trial::ready);
}

// Passes datagrams to the real handler; after the first pair's two replies it shuts the socket's
// read side, so that the next wait finds it readable and the receive gives 0: a failed receive.
// The handler is called for the requests' transmit stamps too, so the replies are what counts.
struct failing_after_first_pair {
    measure_handler inner;
    std::shared_ptr<int> calls;
    bool shut = false;
    bool operator()(vexa::basic_rawsocket<3, 2, 1>* s, manager_type& m) {
        const bool keep = inner(s, m);
        ++*calls;
        const auto* socket = dynamic_cast<measure_socket*>(s);
        if (keep && !shut && socket != nullptr && socket->trial().replies_in() == 2) {
            shutdown(s->handle(), SHUT_RD);
            shut = true;
        }
        return keep;
    }
};

TEST_F(schedule, a_failed_receive_ends_the_schedule_with_what_it_has) {
    auto calls = std::make_shared<int>(0);
    manager_.add(socket_, failing_after_first_pair{handler_, calls});
    settings_.interval = 0.05;
    settings_.count = 8;
    // The socket is freed inside the second pair; the schedule must not touch it again (ASan
    // checks) and must not go on with pairs 3 and 4 (2 more pauses).
    run();
    EXPECT_TRUE(outcome_.dropped);
    EXPECT_EQ(manager_.size(), 0u);
    EXPECT_GE(took_, 5.0);
    EXPECT_LT(took_, 9.0);
    ASSERT_EQ(outcome_.samples(), 1);
    EXPECT_EQ(outcome_.address, "127.0.0.1");
    EXPECT_TRUE(std::regex_match(out_.str(), std::regex(R"(sample 1 send \d+\.\d{3} ms recv \d+\.\d{3} ms\n)"
                                                        R"(sleeping 5 sec\.\.\. rest 6 packets\n)")))
            << out_.str();
    EXPECT_EQ(err_.str(), "pair 2: receive failed\nmeasurement trial was aborted\n");
    // Stamp and reply of 0 and 1, stamp and reply of 2 (pair 2's first), the empty read.
    EXPECT_EQ(*calls, 7);
}

} // namespace

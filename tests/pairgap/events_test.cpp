// ctest label: unit
#include "pairgap/events.hpp"

#include "pairgap/capacity.hpp"
#include "pairgap/capacity_run.hpp"
#include "pairgap/echo_error.hpp"
#include "pairgap/outcome.hpp"
#include "pairgap/pair_loss.hpp"
#include "pairgap/settings.hpp"
#include "support/json_lines.hpp"

#include <cstddef>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Every loss the schedule records has its cause: the key under which the report counts it.
TEST(cause_name, names_every_loss) {
    using pairgap::loss_cause;
    struct row {
        pairgap::pair_loss loss;
        const char* cause;
    };
    const row rows[] = {
            {pairgap::pair_loss(), ""},
            {pairgap::no_reply_loss(0, 2, 10), "no reply"},
            {pairgap::no_reply_loss(1, 2, 0.5), "no reply"},
            {pairgap::send_failed_loss("Permission denied"), "send failed"},
            {pairgap::receive_failed_loss(""), "receive failed"},
            {pairgap::receive_failed_loss("Connection refused"), "receive failed"},
            {pairgap::router_error_loss(pairgap::error_text(3, 0), "10.0.0.1"), "icmp error"},
            {pairgap::router_error_loss(pairgap::error_text(11, 0), "10.0.0.1"), "icmp error"},
            {pairgap::lost(loss_cause::negative_interval), "negative interval"},
            {pairgap::lost(loss_cause::single_request), "single request"},
            {pairgap::lost(loss_cause::stopped), "stopped"},
            {pairgap::lost(loss_cause::not_sent), "not sent"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.loss.text());
        EXPECT_EQ(pairgap::cause_name(r.loss.cause), std::string(r.cause));
    }
}

// Events built here, written as a run of their own would write them.
template<class Events>
vexa_test::json_lines parse_as_a_run(const Events& events) {
    pairgap::events::event_lines lines = pairgap::events::run_event_lines();
    std::string text;
    for (const auto& e : events) text += lines.line(e) + "\n";
    return vexa_test::parse_json_lines(text);
}

// A host as typed goes into the start event whatever its bytes: quotes, backslashes and control
// characters escaped, bytes that are no UTF-8 replaced, and Python reads it back.
TEST(events, a_host_text_is_always_escaped) {
    pairgap::run_settings s;
    s.host = std::string("a\"b\\c\td\x01"
                         "e\xff"
                         "f",
                         11);
    const auto parsed =
            parse_as_a_run(std::vector<pairgap::events::json>{pairgap::events::start(s, "127.0.0.1")});
    ASSERT_TRUE(parsed.parsed) << parsed.error;
    ASSERT_EQ(parsed.events.size(), 1u);
    EXPECT_EQ(parsed.events[0].at("host").text, R"("a\"b\\c\td\u0001e\ufffdf")");
}

// A JSON value's items: a list's elements, or the value itself.
std::vector<std::string> items(std::string text) {
    if (text.empty() || text.front() != '[') return {text};
    std::vector<std::string> out;
    std::istringstream in(text.substr(1, text.size() - 2));
    for (std::string item; std::getline(in, item, ',');)
        out.push_back(item.substr(item.find_first_not_of(' ')));
    return out;
}

// A capacity run's probes as their events say them: a pair's sample or why it gave none, as a
// schedule's pair names it; a train's spacing, past a bucket's burst where its head ran faster.
TEST(events, a_capacity_runs_probes) {
    using pairgap::capacity_probe;
    const double none = std::numeric_limits<double>::quiet_NaN();
    const auto probe = [](std::vector<double> sent, std::vector<double> received, int requests,
                          const std::string& error = "") {
        capacity_probe p;
        p.bytes = 1500;
        p.sent = std::move(sent);
        p.received = std::move(received);
        p.requests = requests;
        p.first = 12;
        p.send_error = error;
        // Judged as the run judges each probe as it ends, with 10 s for the replies.
        pairgap::judge_probe(p, 10);
        return p;
    };
    // A train through a 16 KB bucket: 5 replies 12 us apart, then 15 at 1.2 ms.
    std::vector<double> sent, received;
    for (int i = 0; i < 20; ++i) {
        sent.push_back(5e-6 * i);
        received.push_back(i < 5 ? 1e-3 + 12e-6 * i : 1e-3 + 48e-6 + 1.2e-3 * (i - 4));
    }
    struct row {
        const char* why;
        capacity_probe p;
        std::map<std::string, std::string> members; // as JSON text; numbers within 1e-12
    };
    const row rows[] = {
            {"a sample",
             probe({0, 5e-6}, {1e-3, 2.2e-3}, 2),
             {{"sequences", "[12, 13]"},
              {"round_trips", "[0.001, 0.002195]"},
              {"send_interval", "5e-06"},
              {"receive_interval", "0.0012"},
              {"reason", "null"}}},
            {"one reply",
             probe({0, 5e-6}, {1e-3, none}, 2),
             {{"round_trips", "[0.001, null]"},
              {"receive_interval", "null"},
              {"reason", "\"1 of 2 replies within 10 s\""},
              {"cause", "\"no reply\""}}},
            {"replies reordered",
             probe({0, 5e-6}, {2e-3, 1e-3}, 2),
             {{"send_interval", "null"},
              {"reason", "\"negative interval\""},
              {"cause", "\"negative interval\""}}},
            {"the second send failed",
             probe({0}, {none}, 2, "No buffer space available"),
             {{"sequences", "[12]"},
              {"reason", "\"send failed: No buffer space available\""},
              {"cause", "\"send failed\""}}},
            {"a train past a burst",
             probe(sent, received, 20),
             {{"first_sequence", "12"},
              {"requests", "20"},
              {"replies", "20"},
              {"send_interval", "5e-06"},
              {"receive_interval", "9.498947368421053e-04"},
              {"tail_interval", "0.0012"},
              {"reason", "null"}}},
            {"a train with one reply",
             probe({0, 5e-6, 1e-5}, {1e-3, none, none}, 3),
             {{"replies", "1"},
              {"receive_interval", "null"},
              {"tail_interval", "null"},
              {"reason", "\"1 of 3 replies within 10 s\""},
              {"cause", "\"no reply\""}}},
    };
    std::vector<pairgap::events::json> events;
    for (const row& r : rows) events.push_back(pairgap::events::probe(r.p, 7, 3));
    const auto parsed = parse_as_a_run(events);
    ASSERT_TRUE(parsed.parsed) << parsed.error;
    ASSERT_EQ(parsed.events.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const row& r = rows[i];
        const vexa_test::json_event& e = parsed.events[i];
        SCOPED_TRACE(r.why);
        const bool pair = r.p.requests == 2;
        EXPECT_EQ(e.name, pair ? "pair" : "train");
        EXPECT_EQ(e.integer(pair ? "pair" : "train"), 3);
        EXPECT_EQ(e.integer("probe"), 7);
        for (const auto& m : r.members) {
            const vexa_test::json_member& got = e.at(m.first);
            const auto got_items = items(got.text), want_items = items(m.second);
            ASSERT_EQ(got_items.size(), want_items.size()) << m.first << ": " << got.text;
            for (std::size_t k = 0; k < got_items.size(); ++k) {
                char* end = nullptr;
                const double want = std::strtod(want_items[k].c_str(), &end);
                if (end != want_items[k].c_str() && *end == '\0')
                    EXPECT_NEAR(std::stod(got_items[k]), want, 1e-12) << m.first << ": " << got.text;
                else
                    EXPECT_EQ(got_items[k], want_items[k]) << m.first;
            }
        }
    }
}

// A run without -c measures no capacity, and its report says so in the members a -c run fills.
TEST(events, a_plain_report_measures_no_capacity) {
    pairgap::run_outcome r;
    for (const double seconds : {0.0012, 0.0024, 0.0012}) {
        r.add_sample(0.00001, seconds);
        r.pairs.add_sample();
    }
    const auto parsed =
            parse_as_a_run(std::vector<pairgap::events::json>{pairgap::events::report(1466, r, 3)});
    ASSERT_TRUE(parsed.parsed) << parsed.error;
    const vexa_test::json_event& e = parsed.events.at(0);
    EXPECT_EQ(e.type("capacity_bits_per_second"), "null");
    EXPECT_EQ(e.integer("capacity_samples"), 0);
    EXPECT_EQ(e.text("capacity_status"), "not measured");
    EXPECT_EQ(e.text("capacity_reason"), "only a capacity run (-c) measures it");
    EXPECT_FALSE(e.has("capacity_basis"));
}

} // namespace

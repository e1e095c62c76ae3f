// ctest label: root
// pairgap --json over a veth neighbour in namespaces of its own, the neighbour answering, silent,
// or the link's broadcast address: the output is JSON Lines that Python's json module reads, every
// member has its type, and the values agree with the same run's lines on standard error (-v names
// each pair's reason; a run without a report counts them) and with one another.

#include "support/case_name.hpp"
#include "support/count_note.hpp"
#include "support/json_lines.hpp"
#include "support/process.hpp"
#include "support/shaped_link.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vexa_test::json_event;

const std::set<std::string> start_members{"event",    "host",    "address", "family", "message_length",
                                          "interval", "timeout", "pause",   "count"};
const std::set<std::string> pair_members{
        "event", "pair", "sequences", "round_trips", "send_interval", "receive_interval", "reason", "cause"};
const std::set<std::string> report_members{"event",
                                           "message_length",
                                           "address",
                                           "samples",
                                           "send_mean",
                                           "receive_mean",
                                           "confidence_low",
                                           "confidence_high",
                                           "capacity_bits_per_second",
                                           "capacity_samples",
                                           "capacity_status",
                                           "capacity_reason",
                                           "pairs_planned",
                                           "pairs_sent",
                                           "pairs_lost",
                                           "ignored"};

struct json_case {
    const char* why;
    bool silent;      // the neighbour's kernel does not answer echo requests
    std::string host; // "" for the neighbour
    std::vector<std::string> args;
    int status;
    int pairs;
    int samples;
    std::string reason; // of every pair without a sample
    std::string cause;
    std::string lost; // the report's pairs_lost as JSON text
};

void PrintTo(const json_case& c, std::ostream* os) {
    *os << c.why;
}

const std::string broadcast = "send failed: Permission denied";

const json_case json_cases[] = {
        {"three samples", false, "", {"-n", "6", "-i", "1", "-p", "0"}, 0, 3, 3, "", "", "{}"},
        // Over IPv6 the address is IPv6 text.
        {"three samples over IPv6",
         false,
         "fd00:201::2",
         {"-n", "6", "-i", "1", "-p", "0"},
         0,
         3,
         3,
         "",
         "",
         "{}"},
        {"a single request at the end",
         false,
         "",
         {"-n", "7", "-i", "1", "-p", "0"},
         0,
         4,
         3,
         "a single request",
         "single request",
         R"({"single request": 1})"},
        {"a silent neighbour",
         true,
         "",
         {"-n", "6", "-t", "0.3", "-p", "0"},
         1,
         3,
         0,
         "no reply within 0.3 s",
         "no reply",
         R"({"no reply": 3})"},
        {"fewer than 6 packets: no status 1, a report event all the same",
         true,
         "",
         {"-n", "4", "-t", "0.3", "-p", "0"},
         0,
         2,
         0,
         "no reply within 0.3 s",
         "no reply",
         R"({"no reply": 2})"},
        {"the broadcast address: every send fails",
         false,
         "10.201.0.3",
         {"-n", "6", "-p", "0"},
         1,
         3,
         0,
         broadcast,
         "send failed",
         R"({"send failed": 3})"},
};

class json_run : public ::testing::TestWithParam<json_case> {};

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

TEST_P(json_run, agrees_with_its_own_lines) {
    const json_case& c = GetParam();
    vexa_test::shaped_link link("1000mbit");
    if (c.silent) {
        ASSERT_EQ(link.echoer().sh("sysctl -qw net.ipv4.icmp_echo_ignore_all=1"), 0);
    }
    const std::string host = c.host.empty() ? vexa_test::shaped_link::echoer_address() : c.host;
    std::vector<std::string> argv{VEXA_PAIRGAP, host};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--json", "-v"});
    const auto r = vexa_test::run(argv, 60, link.sender().name());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const auto parsed = vexa_test::parse_json_lines(r.out);
    ASSERT_TRUE(parsed.parsed) << parsed.error << r.out;
    const auto& events = parsed.events;
    ASSERT_EQ(events.size(), static_cast<std::size_t>(c.pairs + 2)) << r.out;

    // start: the settings as read, in seconds and whole bytes.
    const json_event& start = events.front();
    EXPECT_EQ(start.name, "start");
    EXPECT_EQ(start.names(), start_members);
    EXPECT_EQ(start.text("host"), host);
    EXPECT_EQ(start.text("address"), host);
    const bool six = host.find(':') != std::string::npos;
    EXPECT_EQ(start.text("family"), six ? "IPv6" : "IPv4");
    EXPECT_EQ(start.type("message_length"), "int");
    EXPECT_EQ(start.integer("message_length"), 1458);
    for (const char* m : {"interval", "timeout", "pause"}) EXPECT_EQ(start.type(m), "float") << m;
    EXPECT_EQ(start.type("count"), "int");

    // The same run's standard error: "probing", then with -v a line for each pair without a sample.
    std::string err = vexa_test::count_note(c.args) + "probing " + host + "\n";
    std::vector<double> sends, recvs;
    for (int i = 1; i <= c.pairs; ++i) {
        const json_event& p = events[static_cast<std::size_t>(i)];
        SCOPED_TRACE(i);
        EXPECT_EQ(p.name, "pair");
        EXPECT_EQ(p.names(), pair_members);
        EXPECT_EQ(p.type("pair"), "int");
        EXPECT_EQ(p.integer("pair"), i);
        EXPECT_EQ(p.type("sequences"), "list");
        EXPECT_EQ(p.type("round_trips"), "list");
        const bool single = i == c.pairs && c.reason == "a single request";
        if (c.samples > 0 && !single) {
            EXPECT_EQ(p.at("sequences").text,
                      "[" + std::to_string(2 * i - 2) + ", " + std::to_string(2 * i - 1) + "]");
            EXPECT_EQ(p.type("reason"), "null");
            EXPECT_EQ(p.type("cause"), "null");
            EXPECT_EQ(p.type("send_interval"), "float");
            EXPECT_EQ(p.type("receive_interval"), "float");
            EXPECT_GE(p.number("send_interval"), 0.001);
            EXPECT_LT(p.number("send_interval"), 0.5);
            EXPECT_GT(p.number("receive_interval"), 0.0);
            sends.push_back(p.number("send_interval"));
            recvs.push_back(p.number("receive_interval"));
            EXPECT_EQ(p.at("round_trips").text.find("null"), std::string::npos) << p.at("round_trips").text;
            continue;
        }
        EXPECT_EQ(p.type("receive_interval"), "null");
        EXPECT_EQ(p.text("reason"), c.reason);
        EXPECT_EQ(p.text("cause"), c.cause);
        err += "pair " + std::to_string(i) + ": " + c.reason + "\n";
        if (c.cause == "no reply") err += "measurement trial was aborted\n";
        if (c.cause == "no reply") {
            EXPECT_EQ(p.at("round_trips").text, "[null, null]");
        }
        if (c.cause == "send failed") {
            EXPECT_EQ(p.at("round_trips").text, "[]");
        }
    }

    // report: at the end whatever the count of samples, from the pairs above.
    const json_event& report = events.back();
    EXPECT_EQ(report.name, "report");
    EXPECT_EQ(report.names(), report_members);
    EXPECT_EQ(report.integer("message_length"), 1458);
    EXPECT_EQ(report.type("samples"), "int");
    EXPECT_EQ(report.integer("samples"), c.samples);
    EXPECT_EQ(report.type("pairs_planned"), "int");
    EXPECT_EQ(report.integer("pairs_planned"), c.pairs);
    EXPECT_EQ(report.integer("pairs_sent"), c.pairs);
    EXPECT_EQ(report.type("pairs_lost"), "object");
    EXPECT_EQ(report.at("pairs_lost").text, c.lost);
    // Nothing here is about our requests without being their echo.
    EXPECT_EQ(report.type("ignored"), "object");
    EXPECT_EQ(report.at("ignored").text, "{}");
    // A schedule's pairs measure no capacity, whatever their intervals: only -c does.
    EXPECT_EQ(report.type("capacity_bits_per_second"), "null");
    EXPECT_EQ(report.type("capacity_samples"), "int");
    EXPECT_EQ(report.integer("capacity_samples"), 0);
    EXPECT_EQ(report.text("capacity_status"), "not measured");
    EXPECT_EQ(report.text("capacity_reason"), "only a capacity run (-c) measures it");
    if (c.samples == 0) {
        for (const char* m : {"send_mean", "receive_mean", "confidence_low", "confidence_high"})
            EXPECT_EQ(report.type(m), "null") << m;
        if (c.status == 1) {
            err += "pairgap: no report: 0 of " + std::to_string(c.pairs) +
                   " pairs gave a sample (3 needed); " + std::to_string(c.pairs) + " pairs: " + c.reason +
                   "\n";
        }
    } else {
        EXPECT_EQ(report.text("address"), host);
        for (const char* m : {"send_mean", "receive_mean", "confidence_low", "confidence_high"})
            EXPECT_EQ(report.type(m), "float") << m;
        EXPECT_NEAR(report.number("send_mean"), mean(sends), 1e-12);
        EXPECT_NEAR(report.number("receive_mean"), mean(recvs), 1e-12);
        double squares = 0;
        for (double x : recvs) squares += (x - mean(recvs)) * (x - mean(recvs));
        const double half = 1.96 * std::sqrt(squares / (recvs.size() - 1) / recvs.size());
        EXPECT_NEAR(report.number("confidence_low"), mean(recvs) - half, 1e-9);
        EXPECT_NEAR(report.number("confidence_high"), mean(recvs) + half, 1e-9);
    }
    EXPECT_EQ(r.err, err);
}

INSTANTIATE_TEST_SUITE_P(pairgap, json_run, ::testing::ValuesIn(json_cases), vexa_test::case_name<json_case>);

// The report event carries the figures of the report and capacity lines: a plain run over the same
// link prints lines of the same shape, and the JSON's figures printed with the lines' formats fit
// them.
TEST(json_run, figures_print_as_the_lines_do) {
    vexa_test::shaped_link link("10mbit", "1514", true);
    const std::string host = vexa_test::shaped_link::echoer_address();
    const std::vector<std::string> args{VEXA_PAIRGAP, host, "-c"};
    const auto plain = vexa_test::run(args, 120, link.sender().name());
    std::vector<std::string> json_args = args;
    json_args.push_back("--json");
    const auto json = vexa_test::run(json_args, 120, link.sender().name());
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(json.status, 0);
    const auto parsed = vexa_test::parse_json_lines(json.out);
    ASSERT_TRUE(parsed.parsed) << parsed.error;
    ASSERT_GE(parsed.events.size(), 2u);
    const json_event& report = parsed.events.back();
    std::set<std::string> members = report_members;
    members.insert({"capacity_basis", "capacity_low", "capacity_high", "capacity_burst_bytes",
                    "capacity_batch_seconds", "capacity_probe_bytes", "capacity_seconds", "capacity_rule",
                    "capacity_candidates", "capacity_shaper"});
    EXPECT_EQ(report.names(), members);
    EXPECT_EQ(report.text("capacity_status"), "measured") << json.out;
    EXPECT_EQ(report.type("capacity_reason"), "null");
    EXPECT_EQ(report.type("capacity_burst_bytes"), "null");
    EXPECT_EQ(report.integer("capacity_probe_bytes"), 1500);
    EXPECT_LE(report.number("capacity_low"), report.number("capacity_bits_per_second"));
    EXPECT_GE(report.number("capacity_high"), report.number("capacity_bits_per_second"));
    char line[512];
    std::snprintf(line, sizeof line,
                  "%lld bytes from %s: sample %lld send %.1f ms recv %.1f [ %.1f : %.1f ] ms\n"
                  "capacity %.3f Mbit/s from %lld pairs\n",
                  report.integer("message_length"), report.text("address").c_str(), report.integer("samples"),
                  report.number("send_mean") * 1000, report.number("receive_mean") * 1000,
                  report.number("confidence_low") * 1000, report.number("confidence_high") * 1000,
                  report.number("capacity_bits_per_second") / 1e6, report.integer("capacity_samples"));
    // Both runs print the same shape; the figures are each run's own. The shaper's timer spreads
    // a lone pair by about 1%, so a run may take its figure from the trains and name the shaper.
    const std::regex shape(
            R"(1480 bytes from 10\.201\.0\.2: sample \d+ send \d+\.\d ms recv \d+\.\d )"
            R"(\[ -?\d+\.\d : \d+\.\d \] ms\ncapacity \d+\.\d{3} Mbit/s from \d+ (pairs|trains)\n)"
            R"((shaper: \d+\.\d Mbit/s sustained, one frame at a time \(tc [^\n]*\)\n)?)");
    EXPECT_TRUE(std::regex_match(plain.out, shape)) << plain.out;
    EXPECT_TRUE(std::regex_match(std::string(line), shape)) << line;
    EXPECT_NEAR(report.number("capacity_bits_per_second"), 9.9e6, 0.5e6);
}

// A capacity run's pair and train events, as each probe ended: numbered in the order they went,
// their sequence numbers counted on from probe to probe, the pairs' intervals those of the report,
// and the probes the figure rests on among them at the figure's rate. Behind a bucket's burst the
// figure rests on the trains' tails; behind a one-frame bucket on pairs or whole trains.
TEST(json_run, a_capacity_runs_probes_add_up_to_its_report) {
    const std::set<std::string> capacity_pair_members = [] {
        std::set<std::string> m = pair_members;
        m.insert("probe");
        return m;
    }();
    const std::set<std::string> train_members{
            "event",          "train",       "probe",         "first_sequence",
            "requests",       "replies",     "send_interval", "receive_interval",
            "tail_interval",  "burst_bytes", "reason",        "cause",
            "replies_dropped"};
    for (const char* burst : {"1514", "16k"}) {
        SCOPED_TRACE(burst);
        const bool bucket = burst == std::string("16k");
        vexa_test::shaped_link link("10mbit", burst, true);
        const auto r =
                vexa_test::run({VEXA_PAIRGAP, vexa_test::shaped_link::echoer_address(), "-c", "--json"}, 120,
                               link.sender().name());
        ASSERT_EQ(r.status, 0) << r.err;
        const auto parsed = vexa_test::parse_json_lines(r.out);
        ASSERT_TRUE(parsed.parsed) << parsed.error;
        const auto& events = parsed.events;
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front().name, "start");
        const json_event& report = events.back();
        ASSERT_EQ(report.name, "report");
        ASSERT_EQ(report.text("capacity_status"), "measured") << r.out;
        const double bits = 8.0 * static_cast<double>(report.integer("capacity_probe_bytes"));
        const double low = report.number("capacity_low"), high = report.number("capacity_high");

        std::map<long long, const json_event*> by_probe;
        long long requests = 0, pairs = 0, trains = 0;
        std::vector<double> sends, recvs;
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            const json_event& e = events[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(e.integer("probe"), static_cast<long long>(i));
            by_probe[e.integer("probe")] = &e;
            if (e.name == "pair") {
                EXPECT_EQ(e.names(), capacity_pair_members);
                EXPECT_EQ(e.integer("pair"), ++pairs);
                EXPECT_EQ(e.at("sequences").text,
                          "[" + std::to_string(requests) + ", " + std::to_string(requests + 1) + "]");
                requests += 2;
                if (e.type("receive_interval") == "float") {
                    sends.push_back(e.number("send_interval"));
                    recvs.push_back(e.number("receive_interval"));
                } else {
                    EXPECT_EQ(e.type("cause"), "str");
                }
                continue;
            }
            ASSERT_EQ(e.name, "train");
            EXPECT_EQ(e.names(), train_members);
            EXPECT_EQ(e.integer("train"), ++trains);
            EXPECT_EQ(e.integer("first_sequence"), requests);
            EXPECT_GE(e.integer("requests"), 12);
            EXPECT_LE(e.integer("replies"), e.integer("requests"));
            // Nothing on a quiet link overflows our own receive buffer.
            EXPECT_EQ(e.integer("replies_dropped"), 0);
            requests += e.integer("requests");
            // The replies spread past the requests' pace: the shaper's, not the sender's.
            EXPECT_GT(e.number("receive_interval"), 10 * e.number("send_interval"));
            EXPECT_EQ(e.type("tail_interval"), bucket ? "float" : "null");
        }
        EXPECT_GT(trains, 0);
        EXPECT_EQ(report.integer("pairs_sent"), pairs);
        ASSERT_EQ(report.integer("samples"), static_cast<long long>(recvs.size()));
        ASSERT_FALSE(recvs.empty());
        EXPECT_NEAR(report.number("send_mean"), mean(sends), 1e-12);
        EXPECT_NEAR(report.number("receive_mean"), mean(recvs), 1e-12);

        // The basis: probe numbers of this run, as many as the figure's samples, each at a rate
        // within the range that agreed.
        std::vector<long long> numbers;
        {
            std::string text = report.at("capacity_basis").text;
            for (char& c : text)
                if (c == '[' || c == ']' || c == ',') c = ' ';
            std::istringstream in(text);
            for (long long n; in >> n;) numbers.push_back(n);
        }
        EXPECT_EQ(static_cast<long long>(numbers.size()), report.integer("capacity_samples")) << r.out;
        for (const long long n : numbers) {
            SCOPED_TRACE(n);
            ASSERT_EQ(by_probe.count(n), 1u);
            const json_event& e = *by_probe[n];
            // A one-frame bucket's timer spreads a lone pair by about 1%: evenly spaced trains,
            // whole, may be the witness there.
            if (bucket) {
                EXPECT_EQ(e.name, "train");
            } else {
                EXPECT_EQ(e.name, by_probe[numbers.front()]->name);
            }
            const double interval = e.number(bucket ? "tail_interval" : "receive_interval");
            EXPECT_GE(bits / interval, low * (1 - 1e-9));
            EXPECT_LE(bits / interval, high * (1 + 1e-9));
        }
        EXPECT_NEAR(report.number("capacity_bits_per_second"), 9.9e6, 0.5e6);
    }
}

// On loopback the reply is in before the send call returns: the round trips count from when the
// request left, by its transmit stamp, and none is negative, in a plain run and in a capacity run.
TEST(json_run, round_trips_count_from_when_the_request_left) {
    const std::regex negative(R"((^|[\[, ])-)");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{VEXA_PAIRGAP, "127.0.0.1", "-n", "6", "-i", "0", "-p", "0", "--json"},
          std::vector<std::string>{VEXA_PAIRGAP, "127.0.0.1", "-c", "--json"}}) {
        SCOPED_TRACE(args[2]);
        const auto r = vexa_test::run(args, 120);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto parsed = vexa_test::parse_json_lines(r.out);
        ASSERT_TRUE(parsed.parsed) << parsed.error;
        int pairs = 0;
        for (const json_event& e : parsed.events) {
            if (e.name != "pair") continue;
            ++pairs;
            const std::string& trips = e.at("round_trips").text;
            EXPECT_FALSE(std::regex_search(trips, negative)) << "pair " << e.integer("pair") << ": " << trips;
        }
        EXPECT_GE(pairs, 3);
    }
}

// Stopped in the pause after the first pair: the report event counts the pairs never begun as the
// status-1 line on standard error does.
TEST(json_run, a_stop_leaves_pairs_not_sent) {
    vexa_test::shaped_link link("1000mbit");
    vexa_test::child run({VEXA_PAIRGAP, vexa_test::shaped_link::echoer_address(), "-n", "10", "-i", "1", "-p",
                          "5", "--json"},
                         link.sender().name());
    ASSERT_TRUE(run.wait_for_lines(2, 20)) << run.out();
    run.signal(SIGINT);
    const auto& r = run.wait(20);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pairgap: no report: 1 of 5 pairs gave a sample (3 needed); 4 pairs: not sent\n");
    const auto parsed = vexa_test::parse_json_lines(r.out);
    ASSERT_TRUE(parsed.parsed) << parsed.error;
    ASSERT_EQ(parsed.events.size(), 3u) << r.out;
    const json_event& report = parsed.events.back();
    EXPECT_EQ(report.integer("samples"), 1);
    EXPECT_EQ(report.type("confidence_low"), "null");
    EXPECT_EQ(report.type("receive_mean"), "float");
    EXPECT_EQ(report.integer("pairs_planned"), 5);
    EXPECT_EQ(report.integer("pairs_sent"), 1);
    EXPECT_EQ(report.at("pairs_lost").text, R"({"not sent": 4})");
    EXPECT_LT(run.elapsed(), 5.0);
}

// Standard output that fails takes the start event with it: nothing is sent after.
TEST(json_run, a_full_output_ends_at_the_start_event) {
    vexa_test::shaped_link link("1000mbit");
    vexa_test::child run(
            vexa_test::redirected(">/dev/full", {VEXA_PAIRGAP, vexa_test::shaped_link::echoer_address(), "-n",
                                                 "6", "--json"}),
            link.sender().name());
    const auto& r = run.wait(30);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "pairgap: write error: No space left on device\n");
    EXPECT_LT(run.elapsed(), 3.0);
}

} // namespace

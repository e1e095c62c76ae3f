#include "pairgap/events.hpp"

#include "support/json_lines.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using vexa::icmp::cause_of;

// Every reason the schedule gives has its cause: the key under which the report counts it.
TEST(cause_of, names_every_reason) {
    struct row {
        std::string reason;
        const char* cause;
    };
    const row rows[] = {
            {"", ""},
            {vexa::icmp::no_reply_reason(0, 2, 10), "no reply"},
            {vexa::icmp::no_reply_reason(1, 2, 0.5), "no reply"},
            {vexa::icmp::send_failed_reason("Permission denied"), "send failed"},
            {vexa::icmp::receive_failed_reason(""), "receive failed"},
            {vexa::icmp::receive_failed_reason("Connection refused"), "receive failed"},
            {vexa::icmp::router_error_reason(vexa::icmp::error_text(3, 0), "10.0.0.1"), "icmp error"},
            {vexa::icmp::router_error_reason(vexa::icmp::error_text(11, 0), "10.0.0.1"), "icmp error"},
            {vexa::icmp::negative_interval_reason, "negative interval"},
            {vexa::icmp::single_request_reason, "single request"},
            {vexa::icmp::stopped_reason, "stopped"},
            {vexa::icmp::not_sent_reason, "not sent"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.reason);
        EXPECT_EQ(cause_of(r.reason), r.cause);
    }
}

// A host as typed goes into the start event whatever its bytes: quotes, backslashes and control
// characters escaped, bytes that are no UTF-8 replaced, and Python reads it back.
TEST(events, a_host_text_is_always_escaped) {
    vexa::icmp::probe_settings s;
    s.host = std::string("a\"b\\c\td\x01"
                         "e\xff"
                         "f",
                         11);
    const std::string line = vexa::icmp::events::start(s, "127.0.0.1") + "\n";
    const auto parsed = vexa_test::parse_json_lines(line);
    ASSERT_TRUE(parsed.parsed) << parsed.error << line;
    ASSERT_EQ(parsed.events.size(), 1u);
    EXPECT_EQ(parsed.events[0].at("host").text, R"("a\"b\\c\td\u0001e\ufffdf")");
}

} // namespace

// ctest label: unit
#include "pairgap/events.hpp"

#include "pairgap/echo_error.hpp"
#include "pairgap/pair_loss.hpp"
#include "pairgap/settings.hpp"
#include "support/json_lines.hpp"

#include <gtest/gtest.h>
#include <string>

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

// A host as typed goes into the start event whatever its bytes: quotes, backslashes and control
// characters escaped, bytes that are no UTF-8 replaced, and Python reads it back.
TEST(events, a_host_text_is_always_escaped) {
    pairgap::probe_settings s;
    s.host = std::string("a\"b\\c\td\x01"
                         "e\xff"
                         "f",
                         11);
    const std::string line = pairgap::events::start(s, "127.0.0.1") + "\n";
    const auto parsed = vexa_test::parse_json_lines(line);
    ASSERT_TRUE(parsed.parsed) << parsed.error << line;
    ASSERT_EQ(parsed.events.size(), 1u);
    EXPECT_EQ(parsed.events[0].at("host").text, R"("a\"b\\c\td\u0001e\ufffdf")");
}

} // namespace

// ctest label: unit
#include "pairgap/capacity.hpp"
#include "pairgap/echo_error.hpp"
#include "pairgap/echo_family.hpp"
#include "pairgap/echo_message.hpp"
#include "pairgap/events.hpp"
#include "pairgap/measure_handler.hpp"
#include "pairgap/measure_socket.hpp"
#include "pairgap/outcome.hpp"
#include "pairgap/pair_loss.hpp"
#include "pairgap/pair_outcomes.hpp"
#include "pairgap/pair_times.hpp"
#include "pairgap/pair_trial.hpp"
#include "pairgap/report.hpp"
#include "pairgap/run_clock.hpp"
#include "pairgap/schedule.hpp"
#include "pairgap/send_log.hpp"
#include "pairgap/settings.hpp"
#include "pairgap/stats.hpp"
#include "ratefetch/events.hpp"
#include "ratefetch/measure_handler.hpp"
#include "ratefetch/measure_socket.hpp"
#include "ratefetch/receive_mark.hpp"
#include "ratefetch/status_line.hpp"
#include "vexa/net/clock.hpp"
#include "vexa/net/icmp_socket.hpp"
#include "vexa/net/rawsocket.hpp"
#include "vexa/net/shared_ptr.hpp"
#include "vexa/net/sockaddress.hpp"
#include "vexa/net/socket.hpp"
#include "vexa/net/socket_error.hpp"
#include "vexa/net/sockmanager.hpp"
#include "vexa/net/stop.hpp"
#include "vexa/net/tcp_socket.hpp"
#include "vexa/platform.hpp"
#include "vexa/text/argument.hpp"
#include "vexa/text/formatter.hpp"
#include "vexa/text/lexical_cast.hpp"
#include "vexa/text/separators.hpp"
#include "vexa/text/tokenizer.hpp"

#include <gtest/gtest.h>
#include <string>

// Calls the other translation unit's function and then uses some of the same templates here, so
// that both units instantiate them and the linker has to merge the copies. This declaration stands
// outside the unnamed namespace because inside it would name a different function, local to this
// file, and the call would not link.
std::string inline_second_unit();

namespace {

TEST(inline_headers, link_in_two_translation_units) {
    // "host" is the first parameter, 3 the value of -n, b and y the second tokens of the URL and
    // the list, and the rest the caught exception's text.
    EXPECT_EQ("host 3 b y bad lexical cast", inline_second_unit());
    // Built directly rather than thrown; its text is the same as that of the exception caught in
    // the other unit.
    const vexa::bad_lexical_cast e(typeid(std::string), typeid(int));
    const vexa::basic_tokenizer<vexa::escape_separator<char>> names("p,q");
    EXPECT_EQ("bad lexical cast q", (vexa::basic_formatter<char>("%s %s") % e.what() % names.at(1)).str());
}

} // namespace

#include "pairgap/echo_message.hpp"
#include "pairgap/measure_socket.hpp"
#include "pairgap/pair_times.hpp"
#include "pairgap/pair_trial.hpp"
#include "pairgap/probe.hpp"
#include "pairgap/stats.hpp"
#include "ratefetch/meter.hpp"
#include "vexa/argument.hpp"
#include "vexa/clock.hpp"
#include "vexa/formatter.hpp"
#include "vexa/icmp_socket.hpp"
#include "vexa/lexical_cast.hpp"
#include "vexa/platform.hpp"
#include "vexa/rawsocket.hpp"
#include "vexa/separators.hpp"
#include "vexa/shared_ptr.hpp"
#include "vexa/sockaddress.hpp"
#include "vexa/socket.hpp"
#include "vexa/socket_error.hpp"
#include "vexa/sockmanager.hpp"
#include "vexa/stop.hpp"
#include "vexa/tcp_socket.hpp"
#include "vexa/tokenizer.hpp"

#include <gtest/gtest.h>
#include <string>

std::string inline_second_unit();

namespace {

TEST(inline_headers, link_in_two_translation_units) {
    EXPECT_EQ("host 3 b y bad lexical cast", inline_second_unit());
    const vexa::bad_lexical_cast e(typeid(std::string), typeid(int));
    const vexa::basic_tokenizer<vexa::escape_separator<char>> names("p,q");
    EXPECT_EQ("bad lexical cast q", (vexa::basic_formatter<char>("%s %s") % e.what() % names.at(1)).str());
}

} // namespace

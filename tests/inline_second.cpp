// Second translation unit of inline_test: it includes the same headers and uses the same
// non-template code, so a function defined in a header without `inline` fails to link.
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

#include <string>

// Runs the argument parser, both tokenizer kinds, the failing cast and the formatter once each,
// and folds their results into a single string, so one comparison by the caller covers them all.
// With the fixed inputs here it returns "host 3 b y bad lexical cast".
std::string inline_second_unit() {
    // Writable arrays, because a string literal does not convert to the char* elements that argv
    // needs.
    char prog[] = "prog";
    char host[] = "host";
    char opt[] = "-n";
    char value[] = "3";
    // Laid out like main's argv: the count of 4 passed below leaves out the closing null.
    char* argv[] = {prog, host, opt, value, nullptr};
    vexa::basic_argument<char> args(4, argv);
    int n = 0;
    // The option is named without its dash; "-n" followed by "3" turns n from 0 into 3.
    args.assign("n", n);
    // Each %s yields one token, "a" then "b", so url[1] is "b".
    const vexa::basic_tokenizer<vexa::format_separator<char>> url(
            "http://a/b", vexa::format_separator<char>("http://%s/%s"));
    const vexa::basic_tokenizer<vexa::escape_separator<char>> names("x,y");
    std::string what;
    try {
        // "z" is no integer, so this throws; if it did not, what would stay empty and the caller's
        // comparison would fail.
        vexa::lexical_cast<int>(std::string("z"));
    } catch (const vexa::bad_lexical_cast& e) {
        what = e.what();
    }
    // The outer parentheses make str() apply to the whole chain, since a member call binds tighter
    // than %.
    return (vexa::basic_formatter<char>("%s %d %s %s %s") % args.params()[0] % n % url[1] % names[1] % what)
            .str();
}

// ratefetch: downloads one resource over plain HTTP/1.0 and measures how fast its bytes arrive.

#include "ratefetch/measure_handler.hpp"
#include "ratefetch/measure_socket.hpp"
#include "ratefetch/options.hpp"
#include "vexa/net/output.hpp"
#include "vexa/net/sockaddress.hpp"
#include "vexa/net/socket.hpp"
#include "vexa/net/sockmanager.hpp"
#include "vexa/net/stop.hpp"
#include "vexa/platform.hpp"
#include "vexa/text/argument.hpp"
#include "vexa/text/formatter.hpp"
#include "vexa/text/options.hpp"
#include "vexa/text/printable.hpp"
#include "vexa/text/separators.hpp"
#include "vexa/text/tokenizer.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#ifndef VEXA_VERSION
#error "VEXA_VERSION comes from the build"
#endif

namespace {

const char usage[] = "usage ratefetch URL [-i interval]";

// curl's status for an HTTP error with --fail.
constexpr int http_error_status = 22;

struct settings {
    std::string host;
    std::string path;
    int family = 0;         // 2 or 10 where -4 or -6 asked for it, or the URL held an IPv6 address
    double interval = -1.0; // seconds; 0 or less: no throughput lines
    double max_time = 0;    // seconds of measurement; 0: until the server closes
    double connect_limit = 0;
    bool fail = false;
    bool json = false;
    bool progress = true; // the progress line, where standard error is a terminal
};

void error_line(const std::string& text) {
    vexa::line_writer(vexa::platform::standard_error).line(text);
}

// The progress line: what came so far, and at what mean rate since the connection stood.
template<class Socket>
std::string progress_text(const Socket& socket) {
    const double seconds = vexa::clock_seconds() - socket.precise_start();
    const double mbps = seconds > 0 ? static_cast<double>(socket.bytes) * 8.0 / 1e6 / seconds : 0.0;
    return (vexa::basic_formatter<char>("%.3lf Mbytes in %.1lf sec, %.3lf Mbps") % socket.mbytes() % seconds %
            mbps)
            .str();
}

// The manager's wait of `seconds` (0 or less: until the connection ends); where the progress line
// shows, in slices after each of which it is brought up to date.
template<class Manager, class Socket>
void wait_showing(Manager& manager, double seconds, vexa::progress_line& progress, const Socket& socket) {
    constexpr double slice = 0.5;
    if (!progress.on()) {
        manager.timeout(seconds);
        manager.start();
        return;
    }
    const double until = vexa::clock_seconds() + seconds;
    for (int round = 0; round < 1000000000; ++round) {
        const double left = seconds > 0 ? until - vexa::clock_seconds() : slice;
        if (left <= 0) return;
        manager.timeout(left < slice ? left : slice);
        manager.start();
        if (manager.size() == 0 || vexa::stop_requested()) return;
        progress.show(progress_text(socket));
    }
}

// The wait loop: a throughput line after each interval until the handler has dropped the socket,
// or the close line at once when the user stops the measurement (Ctrl-C) or its time is up.
// The response's status code, or status_unknown.
template<int Family>
int measure(const settings& s) {
    using ratefetch::download_end;
    vexa::basic_sockmanager<vexa::tcp::kind_stream, Family, vexa::tcp::protocol_default> manager(
            vexa::clock_variant::millisecond);
    ratefetch::download_outcome outcome;
    ratefetch::meter_settings meter;
    meter.json = s.json;
    meter.connect_limit = s.connect_limit;
    meter.outcome = &outcome;
    auto* socket = new ratefetch::basic_measure_socket<Family>(s.host, meter);
    // Once the connection stands there is a measurement to keep; before, Ctrl-C simply ends us.
    vexa::catch_stop_signals();
    // No header lines at all: the request line and the empty line that ends the header.
    socket->send("GET /" + s.path + " HTTP/1.0\r\n\r\n");
    manager.add(socket, ratefetch::measure_handler());
    // Where someone watches: the bytes and the rate so far, as they come.
    vexa::progress_line progress(vexa::platform::standard_error, s.progress && !s.json);
    // On the precise clock: the measurement lasts the whole time, whatever the millisecond clock's
    // rounding; a wait that the manager ends a little early is followed by a short one.
    const double until = socket->precise_start() + s.max_time;
    // Each round ends with a line, the end of the connection, or the time limit coming nearer.
    for (;;) {
        double wait = s.interval;
        bool to_limit = false;
        if (s.max_time > 0) {
            const double left = until - vexa::clock_seconds();
            if (left <= 0) {
                socket->stop(download_end::time_limit);
                break;
            }
            if (wait <= 0 || left < wait) {
                wait = left;
                to_limit = true;
            }
        }
        wait_showing(manager, wait, progress, *socket);
        if (manager.size() == 0) break;
        if (vexa::stop_requested()) {
            socket->stop(download_end::stopped);
            break;
        }
        if (!to_limit) socket->report();
    }
    return outcome.http_status;
}

// 1: measure, 0: done (help printed), -1: refused (line written).
int read_settings(int argc, char** argv, settings& s) {
    std::optional<vexa::basic_argument<char>> args;
    try {
        args.emplace(argc, argv);
    } catch (const std::out_of_range&) {
        // An empty argument or a lone "-" is no command line we can read.
        error_line(usage);
        return -1;
    }
    const vexa::option_table& table = ratefetch::options();
    if (table.given(*args, "V,version")) {
        vexa::line_writer(vexa::platform::standard_output)
                .line(std::string("ratefetch ") + VEXA_VERSION + " (vexa " + VEXA_VERSION + ")");
        return 0;
    }
    if (table.given(*args, "h,help")) {
        const std::string help = std::string(usage) + "\n" + table.help();
        vexa::line_writer(vexa::platform::standard_output).write(help.data(), help.size());
        return 0;
    }
    if (args->params().empty()) {
        error_line(usage);
        return -1;
    }

    const std::string& url = args->params().front();
    const vexa::basic_tokenizer<vexa::format_separator<char>> fields(
            url, vexa::format_separator<char>("http://%s/%s"));
    // One field is a URL without a path (http://host or http://host/): the server's root.
    if (fields.size() == 0 || fields[0].empty()) {
        error_line("ratefetch: invalid URL: " + url);
        return -1;
    }
    s.host = fields[0];
    s.path = fields.size() > 1 ? fields[1] : std::string();
    // An IPv6 address goes in brackets (http://[::1]/x, RFC 3986), where its colons cannot be
    // taken for a port's; bare, or brackets round anything else, is no URL.
    const bool bracketed = s.host.size() >= 2 && s.host.front() == '[' && s.host.back() == ']';
    if (bracketed) s.host = s.host.substr(1, s.host.size() - 2);
    if (bracketed != vexa::is_ipv6_address(s.host.c_str())) {
        error_line("ratefetch: invalid URL: " + url);
        return -1;
    }
    // -4 and -6 choose the family; without either it follows the host.
    const bool four = table.given(*args, "4"), six = table.given(*args, "6");
    if (four && six) {
        error_line("ratefetch: -4 and -6 exclude each other");
        return -1;
    }
    s.family = four ? vexa::family_ipv4 : six ? vexa::family_ipv6 : 0;

    try {
        // 0, the option without a value and no option: no throughput lines; less than 0 is refused.
        s.interval = table.read(*args, "i,interval", s.interval).value;
        s.max_time = table.read(*args, "m,max-time", s.max_time).value;
        s.connect_limit = table.read(*args, "connect-timeout", s.connect_limit).value;
    } catch (const vexa::option_error& e) {
        error_line(std::string("ratefetch: ") + e.what());
        return -1;
    }
    s.fail = table.given(*args, "f,fail");
    s.json = table.given(*args, "json");
    s.progress = !table.given(*args, "no-progress");
    // A warning quotes the words as typed.
    for (const std::string& line : table.warnings(*args)) error_line("ratefetch: " + vexa::printable(line));
    return 1;
}

int run(int argc, char** argv) {
    settings s;
    const int go = read_settings(argc, argv, s);
    if (go <= 0) return go;
    try {
        // An IPv6 address, or a name with IPv6 addresses only, is fetched over IPv6.
        const int family = s.family != 0 ? s.family : vexa::family_of(s.host.c_str());
        const int status =
                family == vexa::family_ipv6 ? measure<vexa::family_ipv6>(s) : measure<vexa::family_ipv4>(s);
        if (s.fail && status >= 400) return http_error_status;
    } catch (const vexa::socket_error& e) {
        error_line(e.what());
        return -1;
    } catch (const vexa::sockaddress_error& e) {
        // The host as typed, which may hold bytes a terminal takes for commands.
        error_line(vexa::printable(e.what()));
        return -1;
    }
    return 0;
}

} // namespace

// The formatter throws bad_lexical_cast only for a field width over 4096, which the meter's fixed
// formats never have. NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    return vexa::run_checking_output("ratefetch", [&] { return run(argc, argv); });
}

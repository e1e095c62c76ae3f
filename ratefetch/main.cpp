// ratefetch: downloads one resource over plain HTTP/1.0 and measures how fast its bytes arrive.

#include "ratefetch/measure_handler.hpp"
#include "ratefetch/measure_socket.hpp"
#include "ratefetch/options.hpp"
#include "ratefetch/request.hpp"
#include "ratefetch/stream_sum.hpp"
#include "vexa/net/output.hpp"
#include "vexa/net/sockaddress.hpp"
#include "vexa/net/socket.hpp"
#include "vexa/net/sockmanager.hpp"
#include "vexa/net/stop.hpp"
#include "vexa/platform.hpp"
#include "vexa/text/argument.hpp"
#include "vexa/text/formatter.hpp"
#include "vexa/text/lower.hpp"
#include "vexa/text/options.hpp"
#include "vexa/text/printable.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef VEXA_VERSION
#error "VEXA_VERSION comes from the build"
#endif

namespace {

const char usage[] = "usage ratefetch URL [-i interval]";

// The statuses of --fail, as curl has them: an HTTP error, a body cut short, the time limit, an
// answer we could not read on.
constexpr int http_error_status = 22;
constexpr int cut_short_status = 18;
constexpr int time_limit_status = 28;
constexpr int receive_error_status = 56;

// Seconds: the shortest reporting interval, at most a thousand throughput lines a second.
constexpr double least_interval = 0.001;

struct settings {
    std::string host;
    std::string path;
    int family = 0;         // 2 or 10 where -4 or -6 asked for it, or the URL held an IPv6 address
    double interval = -1.0; // seconds; 0 or less: no throughput lines
    double max_time = 0;    // seconds of the whole run; 0: until the server closes
    double connect_limit = 0;
    bool fail = false;
    bool json = false;
    bool verbose = false;             // -v: TCP's view after each line, what limited the rate after the close
    int streams = 1;                  // -P: connections that download the resource at once
    bool progress = true;             // the progress line, where standard error is a terminal
    std::vector<std::string> headers; // -H, in the order given
    double started = 0;               // the run's start, on the precise clock
};

// The earlier of the limits that bound a step: -m always, --connect-timeout while connecting.
// Seconds left, 0 for no limit, or below 0 when a limit has passed.
double left_of(const settings& s, bool connecting) {
    double left = 0;
    const double now = vexa::clock_seconds();
    if (s.max_time > 0) left = s.started + s.max_time - now;
    if (connecting && s.connect_limit > 0) {
        const double c = s.started + s.connect_limit - now;
        if (left == 0 || c < left) left = c;
    }
    return left == 0 ? 0 : (left > 0 ? left : -1);
}

// A limit that has passed before a step could begin is the step's time-out.
double limit_for(const settings& s, const char* step) {
    const double left = left_of(s, true);
    if (left < 0) throw vexa::socket_error(step, vexa::platform::error_code::timed_out());
    return left;
}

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

template<int Family>
ratefetch::download_outcome
measure_streams(const settings& s, std::vector<vexa::basic_sockaddress<Family, vexa::tcp::protocol_tcp>> to,
                std::size_t later, bool& connected);

// The wait loop: a throughput line after each interval until the handler has dropped the socket,
// or the close line at once when the user stops the measurement (Ctrl-C) or its time is up.
// What the answer was and how it ended. connected is set once the connection stands: a socket_error before it
// may give way to the next family's addresses.
template<int Family>
ratefetch::download_outcome measure(const settings& s,
                                    std::vector<vexa::basic_sockaddress<Family, vexa::tcp::protocol_tcp>> to,
                                    std::size_t later, bool& connected) {
    using ratefetch::download_end;
    if (s.streams > 1) return measure_streams<Family>(s, std::move(to), later, connected);
    vexa::basic_sockmanager<vexa::tcp::kind_stream, Family, vexa::tcp::protocol_default> manager(
            vexa::clock_variant::millisecond);
    ratefetch::download_outcome outcome;
    ratefetch::meter_settings meter;
    meter.json = s.json;
    meter.verbose = s.verbose;
    meter.connect_limit = limit_for(s, "connect");
    meter.later = later;
    meter.outcome = &outcome;
    auto* socket = new ratefetch::basic_measure_socket<Family>(std::move(to), meter);
    connected = true;
    // Once the connection stands there is a measurement to keep; before, Ctrl-C simply ends us.
    vexa::catch_stop_signals();
    // Without -H no header lines at all: the request line and the empty line that ends the head.
    socket->send(ratefetch::request_text(s.path, s.headers));
    manager.add(socket, ratefetch::measure_handler());
    // Where someone watches: the bytes and the rate so far, as they come.
    vexa::progress_line progress(vexa::platform::standard_error, s.progress && !s.json);
    // On the precise clock: the run lasts the whole time from its start, whatever the millisecond
    // clock's rounding; a wait that the manager ends a little early is followed by a short one.
    const double until = s.started + s.max_time;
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
        // The bytes a line took from under the low mark may have ended the body.
        if (socket->body_complete()) {
            socket->summary(download_end::closed);
            break;
        }
    }
    return outcome;
}

// A word that a user may have meant for the URL: a scheme, then "://".
bool looks_like_url(const std::string& word) {
    const auto scheme = word.find("://");
    return scheme != std::string::npos && scheme > 0;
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
        // The URL after an option, as curl takes it: the command line that would work, first.
        const std::string mended = table.first_moved(*args, looks_like_url);
        if (!mended.empty()) error_line("ratefetch: the URL comes first: " + mended);
        error_line(usage);
        return -1;
    }

    const std::string& url = args->params().front();
    // A URL without a path (http://host or http://host/) names the server's root.
    const ratefetch::url_parts parts = ratefetch::split_url(url);
    // An IPv6 address goes in brackets (http://[::1]/x, RFC 3986), where its colons cannot be
    // taken for a port's; bare, or brackets round anything else, is no URL.
    if (!parts.valid || parts.bracketed != vexa::is_ipv6_address(parts.host.c_str())) {
        error_line("ratefetch: invalid URL: " + vexa::printable(url));
        return -1;
    }
    s.host = parts.host;
    s.path = parts.path;
    // Header lines as curl takes them, each "Name: value"; a CR or LF would add lines of its own.
    for (const std::string& h : table.all_values(*args, "H,header")) {
        if (!ratefetch::valid_header(h)) {
            error_line("ratefetch: invalid header: " + vexa::printable(h));
            return -1;
        }
        s.headers.push_back(h);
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
        const auto interval = table.read(*args, "i,interval", s.interval);
        // As ping refuses its floods: a shorter interval writes lines faster than anyone reads them.
        if (interval.value > 0 && interval.value < least_interval) {
            error_line("ratefetch: invalid value for " + vexa::printable(interval.spelled) + ": " +
                       vexa::printable(interval.text) + " (the least interval is 0.001 s; 0: none)");
            return -1;
        }
        s.interval = interval.value;
        s.max_time = table.read(*args, "m,max-time", s.max_time).value;
        s.connect_limit = table.read(*args, "connect-timeout", s.connect_limit).value;
        s.streams = static_cast<int>(table.read(*args, "P,parallel", s.streams).value);
    } catch (const vexa::option_error& e) {
        error_line(std::string("ratefetch: ") + e.what());
        return -1;
    }
    s.fail = table.given(*args, "f,fail");
    s.json = table.given(*args, "json");
    s.verbose = table.given(*args, "v,verbose");
    s.progress = !table.given(*args, "no-progress");
    for (const std::string& line : table.warnings(*args)) error_line("ratefetch: " + line);
    return 1;
}

bool has_header(const settings& s, const std::string& lower_name) {
    for (const std::string& h : s.headers) {
        if (vexa::ascii_lower(h.substr(0, h.find(':'))) == lower_name) return true;
    }
    return false;
}

// The line naming what made the answer unreadable, from the record alone.
std::string fault_line(const ratefetch::download_outcome& o) {
    using ratefetch::answer_fault;
    const std::string limit = std::to_string(ratefetch::response_reader::line_limit);
    const std::string before =
            "ratefetch: body unreadable: " + std::to_string(o.body_bytes) + " bytes, then ";
    switch (o.fault) {
    case answer_fault::head_line:
        return "ratefetch: head unreadable: a line over " + limit + " bytes";
    case answer_fault::head_size:
        return "ratefetch: head unreadable: over " + std::to_string(ratefetch::response_reader::head_limit) +
               " bytes of header lines without their end";
    case answer_fault::chunk_size:
        return before + "a chunk size that is no size: " + vexa::printable(o.fault_text);
    case answer_fault::chunk_end:
        return before + "a chunk's data without its line end";
    case answer_fault::trailer_line:
        return before + "a trailer beyond its limits";
    case answer_fault::none:
        break;
    }
    return std::string();
}

// What the answer said beside the count, on standard error: a final status other than 2xx
// (without --json, whose close event names it), an answer we could not read on, a body cut short.
void tell_answer(const settings& s, const ratefetch::download_outcome& o) {
    using ratefetch::body_framing;
    using ratefetch::download_end;
    const int code = o.http_status;
    if (!s.json && code >= 0 && (code < 200 || code > 299)) {
        std::string text = "ratefetch: server answered " + std::to_string(code);
        if (!o.reason.empty()) text += " " + vexa::printable(o.reason);
        if (code >= 300 && code < 400 && !o.location.empty())
            text += ", Location: " + vexa::printable(o.location);
        // A name-based server answers a request without a Host line with its default site.
        if (code >= 400 && code < 500 && !has_header(s, "host"))
            text += " (the request had no Host line: -H 'Host: NAME' sends one)";
        error_line(text);
    }
    if (o.fault != ratefetch::answer_fault::none) {
        error_line(fault_line(o));
        return;
    }
    // Our own end of the count (-m, a signal) cuts nothing short.
    if (o.complete != ratefetch::completeness::cut || o.end == download_end::time_limit ||
        o.end == download_end::stopped)
        return;
    const std::string n = std::to_string(o.body_bytes);
    if (!o.head_read)
        error_line("ratefetch: answer cut short in its head");
    else if (o.framing == body_framing::length)
        error_line("ratefetch: body cut short: " + n + " of " + std::to_string(o.content_length) + " bytes");
    else if (o.framing == body_framing::chunked)
        error_line("ratefetch: body cut short: " + n + " bytes, chunked without its last chunk");
    else
        error_line("ratefetch: body cut short: " + n + " bytes, then " +
                   (o.end == download_end::reset ? "a reset" : "a receive error"));
}

// -f: an HTTP error first, as the head tells it; then an answer we could not read on; then our time
// limit; then a body cut short.
int status_of(const settings& s, const ratefetch::download_outcome& o) {
    using ratefetch::completeness;
    if (!s.fail) return 0;
    if (o.http_status >= 400) return http_error_status;
    // A fault came before whatever ended the count.
    if (o.fault != ratefetch::answer_fault::none) return receive_error_status;
    if (o.end == ratefetch::download_end::time_limit && o.complete != completeness::whole)
        return time_limit_status;
    if (o.complete == completeness::cut && o.end != ratefetch::download_end::stopped) return cut_short_status;
    return 0;
}

// -P N: N connections to the same addresses, each asking for the whole resource, under one
// manager. A stream's socket is valid while its outcome is not counted: the manager drops it then.
template<class Socket>
struct streams_in_hand {
    std::vector<Socket*> sockets;
    std::vector<ratefetch::download_outcome> outcomes;
    double began = 0; // the first connection, precise clock
    // The first stream's peer, as the sum's lines name it; its socket may be gone by the end.
    std::string peer;
    int port = 0;

    std::uint64_t bytes() const {
        std::uint64_t n = 0;
        for (std::size_t k = 0; k < sockets.size(); ++k)
            n += outcomes[k].counted ? outcomes[k].bytes : sockets[k]->bytes;
        return n;
    }
    bool all_counted() const {
        for (const auto& o : outcomes)
            if (!o.counted) return false;
        return true;
    }
    template<class Step>
    void each_live(Step step) {
        for (std::size_t k = 0; k < sockets.size(); ++k)
            if (!outcomes[k].counted) step(*sockets[k]);
    }
};

// The streams, connected one after the other and each sent the request as it stands.
template<int Family, class Manager>
void open_streams(const settings& s,
                  const std::vector<vexa::basic_sockaddress<Family, vexa::tcp::protocol_tcp>>& to,
                  std::size_t later, bool& connected, Manager& manager,
                  streams_in_hand<ratefetch::basic_measure_socket<Family>>& in_hand) {
    // Filled before any socket points into it: it never moves.
    in_hand.outcomes.resize(static_cast<std::size_t>(s.streams));
    for (int k = 1; k <= s.streams; ++k) {
        ratefetch::meter_settings meter;
        meter.json = s.json;
        meter.verbose = s.verbose;
        meter.stream = k;
        meter.connect_limit = limit_for(s, "connect");
        meter.later = later;
        meter.outcome = &in_hand.outcomes[static_cast<std::size_t>(k - 1)];
        auto* socket = new ratefetch::basic_measure_socket<Family>(to, meter);
        manager.add(socket, ratefetch::measure_handler());
        in_hand.sockets.push_back(socket);
        if (k == 1) {
            in_hand.began = socket->precise_start();
            in_hand.peer = socket->peer_name();
            in_hand.port = socket->address().port();
        }
        connected = true;
        vexa::catch_stop_signals();
        socket->send(ratefetch::request_text(s.path, s.headers));
    }
}

// One line or event of the sum: of the interval since the previous one, or of the whole download.
template<class Socket>
void say_sum(const settings& s, const streams_in_hand<Socket>& in_hand, ratefetch::stream_sum& last,
             bool whole) {
    ratefetch::stream_sum said = last;
    said.end = vexa::clock_seconds() - in_hand.began;
    const std::uint64_t now = in_hand.bytes();
    said.bytes = whole ? now : now - last.bytes;
    if (whole) said.start = 0;
    const vexa::line_writer out(vexa::platform::standard_output);
    if (s.json)
        out.line(ratefetch::sum_event(said, whole));
    else if (whole)
        out.line(ratefetch::sum_close_line(said, in_hand.peer, in_hand.port));
    else
        out.line(ratefetch::sum_line(said, in_hand.peer, in_hand.port));
    last.start = said.end;
    last.bytes = now;
}

template<int Family>
ratefetch::download_outcome
measure_streams(const settings& s, std::vector<vexa::basic_sockaddress<Family, vexa::tcp::protocol_tcp>> to,
                std::size_t later, bool& connected) {
    using ratefetch::download_end;
    using socket_type = ratefetch::basic_measure_socket<Family>;
    vexa::basic_sockmanager<vexa::tcp::kind_stream, Family, vexa::tcp::protocol_default> manager(
            vexa::clock_variant::millisecond);
    streams_in_hand<socket_type> in_hand;
    open_streams<Family>(s, to, later, connected, manager, in_hand);
    ratefetch::stream_sum last{0, 0, 0, s.streams};
    const double until = s.started + s.max_time;
    for (int round = 0; round < 1000000000 && !in_hand.all_counted(); ++round) {
        double wait = s.interval;
        const double left = s.max_time > 0 ? until - vexa::clock_seconds() : 0;
        if (s.max_time > 0 && left <= 0) {
            in_hand.each_live([](socket_type& k) { k.stop(download_end::time_limit); });
            break;
        }
        const bool to_limit = s.max_time > 0 && (wait <= 0 || left < wait);
        manager.timeout(to_limit ? left : wait);
        manager.start();
        if (vexa::stop_requested()) {
            in_hand.each_live([](socket_type& k) { k.stop(download_end::stopped); });
            break;
        }
        if (in_hand.all_counted() || to_limit) continue;
        in_hand.each_live([](socket_type& k) { k.report(); });
        say_sum(s, in_hand, last, false);
        in_hand.each_live([](socket_type& k) {
            if (k.body_complete()) k.summary(download_end::closed);
        });
    }
    say_sum(s, in_hand, last, true);
    // What the entry tells of the answers: the first stream whose end fails the run, else the first.
    for (const auto& o : in_hand.outcomes)
        if (status_of(s, o) != 0) return o;
    return in_hand.outcomes.front();
}

int run(int argc, char** argv) {
    settings s;
    s.started = vexa::clock_seconds();
    const int go = read_settings(argc, argv, s);
    if (go <= 0) return go;
    try {
        // One look-up for both families; IPv4 addresses are tried first, then IPv6 ones, so that
        // a name with only IPv6 addresses, or whose IPv4 ones refuse or stay silent, is fetched
        // over IPv6.
        auto to = vexa::assign_both<vexa::tcp::protocol_tcp>(
                s.host, ratefetch::basic_measure_socket<2>::http_port, s.family, limit_for(s, "look-up"));
        // A link-local address names no link by itself: the system could not tell which to use.
        std::vector<vexa::basic_sockaddress<vexa::family_ipv6, vexa::tcp::protocol_tcp>> v6;
        for (const auto& a : to.v6)
            if (!vexa::needs_zone(a)) v6.push_back(a);
        if (to.v4.empty() && v6.empty()) {
            error_line("ratefetch: " + vexa::printable(to.v6.front().ipaddr()) +
                       " is link-local: name its link with a zone, as in http://[" +
                       vexa::printable(to.v6.front().ipaddr()) + "%25eth0]/");
            return -1;
        }
        ratefetch::download_outcome o;
        bool connected = false;
        if (!to.v4.empty()) {
            try {
                o = measure<vexa::family_ipv4>(s, to.v4, v6.size(), connected);
            } catch (const vexa::socket_error&) {
                if (connected || v6.empty()) throw;
            }
        }
        if (!connected) o = measure<vexa::family_ipv6>(s, v6, 0, connected);
        tell_answer(s, o);
        return status_of(s, o);
    } catch (const vexa::socket_error& e) {
        error_line(e.what());
        // A limit that passed while connecting ends a run that asked to fail as curl's does.
        if (s.fail && e.error() == vexa::platform::error_code::timed_out() && s.max_time > 0 &&
            left_of(s, false) < 0)
            return time_limit_status;
        return -1;
    } catch (const vexa::sockaddress_error& e) {
        // The host as typed, which may hold bytes a terminal takes for commands.
        error_line(vexa::printable(e.what()));
        if (s.fail && s.max_time > 0 && left_of(s, false) < 0) return time_limit_status;
        return -1;
    }
}

} // namespace

// The formatter throws bad_lexical_cast only for a field width over 4096, which the meter's fixed
// formats never have. NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    return vexa::run_checking_output("ratefetch", [&] { return run(argc, argv); });
}

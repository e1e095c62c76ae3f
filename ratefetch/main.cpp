// ratefetch: downloads one resource over plain HTTP/1.0 and measures how fast its bytes arrive.

#include "ratefetch/command_line.hpp"
#include "ratefetch/connection_lines.hpp"
#include "ratefetch/measure_handler.hpp"
#include "ratefetch/measure_socket.hpp"
#include "ratefetch/request.hpp"
#include "ratefetch/stream_sum.hpp"
#include "ratefetch/tls.hpp"
#include "vexa/net/connect_race.hpp"
#include "vexa/net/line_output.hpp"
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
#include "vexa/tool_options.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef VEXA_VERSION
#error "VEXA_VERSION comes from the build"
#endif

namespace {

const char usage[] = "usage ratefetch URL [-i interval]";

// The statuses of --fail, as curl has them: an HTTP error, a body cut short, a time limit, an
// answer we could not read on; a name without an address, a connection refused or unreachable;
// a certificate that did not verify, a TLS handshake that failed otherwise; a request not sent.
constexpr int http_error_status = 22;
constexpr int cut_short_status = 18;
constexpr int time_limit_status = 28;
constexpr int receive_error_status = 56;
constexpr int look_up_status = 6;
constexpr int connect_status = 7;
constexpr int certificate_status = 60;
constexpr int handshake_status = 35;
constexpr int ca_file_status = 77;
constexpr int redirects_status = 47;
constexpr int send_status = 55;

// -L follows at most this many redirects.
constexpr int most_redirects = 10;

constexpr int http_port = 80;
constexpr int https_port = 443;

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
    bool verbose = false; // -v: TCP's view after each line, what limited the rate after the close
    int streams = 1;      // -P: connections that download the resource at once
    bool progress = true; // the progress line, where standard error is a terminal (not with --json)
    std::vector<std::string> headers; // -H, in the order given
    std::vector<std::string> sent;    // the request's header lines: -H's, and Host for https://
    std::string url;                  // of this hop
    bool secure = false;              // https://
    bool bracketed = false;           // the host was an IPv6 address in brackets
    std::string ca_file;              // --cacert
    bool insecure = false;            // -k
    double started = 0;               // the run's start, on the precise clock
    ratefetch::tls_options tls;       // for https://, once the host is known
    double lookup_seconds = -1;       // below 0: the host was an address
    double hop_started = 0;           // this connection's look-up, for --connect-timeout
    bool follow = false;              // -L
    ratefetch::events::event_lines* events = nullptr; // --json: the run's JSON Lines
};

// The earlier of the limits that bound a step: -m always, --connect-timeout while connecting.
// Seconds left, 0 for no limit, or below 0 when a limit has passed.
double left_of(const settings& s, bool connecting) {
    double left = 0;
    const double now = vexa::clock_seconds();
    if (s.max_time > 0) left = s.started + s.max_time - now;
    if (connecting && s.connect_limit > 0) {
        const double c = s.hop_started + s.connect_limit - now;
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

// The same before the look-up: the name's look-up timed out.
double look_up_limit(const settings& s) {
    const double left = left_of(s, true);
    if (left < 0) throw vexa::sockaddress_error(s.host, vexa::sockaddress_error::look_up_timed_out);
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
measure_streams(const settings& s, const vexa::basic_sockaddress<Family, vexa::tcp::protocol_tcp>& peer,
                vexa::platform::handle_type first, double connect_seconds);

// What a connection of this run tells, and to whom; how long connecting may still take.
ratefetch::meter_settings meter_for(const settings& s, ratefetch::connection_lines& lines) {
    ratefetch::meter_settings meter;
    meter.watch = s.json || s.verbose;
    meter.sink = &lines;
    meter.connect_limit = limit_for(s, "connect");
    meter.tls = s.secure ? &s.tls : nullptr;
    meter.lookup_seconds = s.lookup_seconds;
    return meter;
}

// The request, whole, on a connection the manager holds. Without -H no header lines at all: the
// request line and the empty line that ends the head. A send that failed ends the run as a failed
// connection does, for nothing the server sends then answers our request; one that a stop request
// or -m cut short ends the measurement as stopped or at the limit (the wait that follows sees it).
template<class Socket>
void send_request(const settings& s, Socket& socket) {
    const double until = s.max_time > 0 ? s.started + s.max_time : 0;
    const vexa::platform::error_code e = socket.send_request(ratefetch::request_text(s.path, s.sent), until);
    const bool time_up =
            until > 0 && e == vexa::platform::error_code::timed_out() && vexa::clock_seconds() >= until;
    if (e.failed() && !e.interrupted() && !time_up) throw vexa::socket_error("send", e);
}

// The wait loop: a throughput line after each interval until the handler has dropped the socket,
// or the close line at once when the user stops the measurement (Ctrl-C) or its time is up.
// What the answer was and how it ended, over the connection that won the race to the host.
template<int Family>
ratefetch::download_outcome measure(const settings& s,
                                    const vexa::basic_sockaddress<Family, vexa::tcp::protocol_tcp>& peer,
                                    vexa::platform::handle_type connected, double connect_seconds) {
    using ratefetch::download_end;
    if (s.streams > 1) return measure_streams<Family>(s, peer, connected, connect_seconds);
    // Before the manager, so that it outlives the socket that tells it.
    ratefetch::connection_lines lines(s.events, s.verbose, 0);
    vexa::basic_sockmanager<vexa::tcp::kind_stream, Family, vexa::tcp::protocol_default> manager(
            vexa::clock_variant::millisecond);
    ratefetch::meter_settings meter = meter_for(s, lines);
    meter.connect_seconds = connect_seconds;
    meter.follow = s.follow;
    auto* socket = new ratefetch::basic_measure_socket<Family>(peer, connected, meter);
    manager.add(socket, ratefetch::measure_handler());
    // Once the connection stands there is a measurement to keep; before, Ctrl-C simply ends us.
    vexa::catch_stop_signals();
    send_request(s, *socket);
    // Where someone watches: the bytes and the rate so far, as they come.
    vexa::progress_line progress(s.progress);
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
        if (!to_limit)
            if (const auto span = socket->report()) lines.interval(*span);
        if (socket->redirected()) break;
        // The bytes a line took from under the low mark may have ended the body.
        if (socket->body_complete()) {
            socket->summary(download_end::closed);
            break;
        }
    }
    return lines.outcome();
}

// The host, path and scheme of url, or false after the line that says why it is none.
bool take_url(settings& s, const std::string& url, const char* what) {
    // A URL without a path (http://host or http://host/) names the server's root.
    const ratefetch::url_parts parts = ratefetch::split_url(url);
    // Before anything else, and without the URL in the line: it holds a password.
    if (parts.credentials) {
        error_line("ratefetch: credentials in a URL (user:password@) are refused; nothing was sent");
        return false;
    }
    // An IPv6 address goes in brackets (http://[::1]/x, RFC 3986), where its colons cannot be
    // taken for a port's; bare, or brackets round anything else, is no URL.
    if (!parts.valid || parts.bracketed != vexa::is_ipv6_address(parts.host.c_str())) {
        error_line(std::string("ratefetch: ") + what + ": " + vexa::printable(url));
        const std::string mend = ratefetch::mend_url(url, parts);
        if (!mend.empty()) error_line("ratefetch: " + vexa::printable(mend));
        return false;
    }
    s.url = url;
    s.host = parts.host;
    s.path = parts.path;
    s.secure = parts.secure;
    s.bracketed = parts.bracketed;
    return true;
}

// A word that a user may have meant for the URL: a scheme, then "://".
bool looks_like_url(const std::string& word) {
    const auto scheme = word.find("://");
    return scheme != std::string::npos && scheme > 0;
}

using argument = vexa::basic_argument<char>;

// What the command line asks for before any measurement: the version, the help, or a usage for a
// line without a URL. 0: done (printed), -1: refused (line written); none: a URL to measure.
std::optional<int> without_measuring(const vexa::option_table& table, const argument& args) {
    if (table.given(args, "V,version")) {
        vexa::line_writer(vexa::platform::standard_output)
                .line(std::string("ratefetch ") + VEXA_VERSION + " (vexa " + VEXA_VERSION + ")");
        return 0;
    }
    if (table.given(args, "h,help")) {
        const std::string help = std::string(usage) + "\n" + table.help();
        vexa::line_writer(vexa::platform::standard_output).write(help.data(), help.size());
        return 0;
    }
    if (!args.params().empty()) return std::nullopt;
    // The URL after an option, as curl takes it: the command line that would work, first.
    const std::string mended = table.first_moved(args, looks_like_url);
    if (!mended.empty()) error_line("ratefetch: the URL comes first: " + mended);
    error_line(usage);
    return -1;
}

// Header lines as curl takes them, each "Name: value"; a CR or LF would add lines of its own.
// False after the line that refuses one.
bool take_headers(settings& s, const vexa::option_table& table, const argument& args) {
    for (const std::string& h : table.all_values(args, "H,header")) {
        if (!ratefetch::valid_header(h)) {
            error_line("ratefetch: invalid header: " + vexa::printable(h));
            return false;
        }
        s.headers.push_back(h);
    }
    return true;
}

// The options with a number; false after the line that refuses one.
bool take_numbers(settings& s, const vexa::option_table& table, const argument& args) {
    try {
        // 0, the option without a value and no option: no throughput lines; less than 0 is refused.
        const auto interval = table.read(args, "i,interval", s.interval);
        // As ping refuses its floods: a shorter interval writes lines faster than anyone reads them.
        if (interval.value > 0 && interval.value < least_interval) {
            error_line("ratefetch: invalid value for " + vexa::printable(interval.spelled) + ": " +
                       vexa::printable(interval.text) + " (the least interval is 0.001 s; 0: none)");
            return false;
        }
        s.interval = interval.value;
        s.max_time = table.read(args, "m,max-time", s.max_time).value;
        s.connect_limit = table.read(args, "connect-timeout", s.connect_limit).value;
        s.streams = static_cast<int>(table.read(args, "P,parallel", s.streams).value);
    } catch (const vexa::option_error& e) {
        error_line(std::string("ratefetch: ") + e.what());
        return false;
    }
    return true;
}

void take_switches(settings& s, const vexa::option_table& table, const argument& args) {
    s.fail = table.given(args, "f,fail");
    s.insecure = table.given(args, "k,insecure");
    s.follow = table.given(args, "L,location");
    s.verbose = table.given(args, "v,verbose");
    const std::vector<std::string> ca = table.all_values(args, "cacert");
    if (!ca.empty()) s.ca_file = ca.back();
    s.json = table.given(args, "json");
    s.progress = vexa::progress_asked(table, args);
}

// 1: measure, 0: done (help printed), -1: refused (line written).
int read_settings(int argc, char** argv, settings& s) {
    std::optional<argument> args;
    try {
        args.emplace(argc, argv);
    } catch (const std::out_of_range&) {
        // An empty argument or a lone "-" is no command line we can read.
        error_line(usage);
        return -1;
    }
    const vexa::option_table& table = ratefetch::options();
    if (const std::optional<int> done = without_measuring(table, *args)) return *done;
    if (!take_url(s, args->params().front(), "invalid URL") || !take_headers(s, table, *args)) return -1;
    const vexa::family_choice family = vexa::family_option(table, *args);
    if (!family.refusal.empty()) {
        error_line("ratefetch: " + family.refusal);
        return -1;
    }
    s.family = family.family;
    if (!take_numbers(s, table, *args)) return -1;
    take_switches(s, table, *args);
    for (const std::string& line : table.warnings(*args)) error_line("ratefetch: " + line);
    return 1;
}

bool has_header(const std::vector<std::string>& headers, const std::string& lower_name) {
    for (const std::string& h : headers) {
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
        if (code >= 400 && code < 500 && !has_header(s.sent, "host"))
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

// What https:// needs once the host is known: the name to verify and send, or the address in its
// canonical text; and the Host line a TLS server picks its site by, unless -H gave one.
template<class Found>
void prepare_tls(settings& s, const Found& to) {
    s.sent = s.headers;
    if (!s.secure) return;
    const bool numeric = s.lookup_seconds < 0;
    s.tls.numeric = numeric;
    s.tls.host = !numeric ? s.host : !to.v4.empty() ? to.v4.front().ipaddr() : to.v6.front().ipaddr();
    s.tls.ca_file = s.ca_file;
    s.tls.insecure = s.insecure;
    // A zone names our link, nothing of the server's (RFC 6874).
    const std::string name = s.host.substr(0, s.host.find('%'));
    if (!has_header(s.headers, "host"))
        s.sent.insert(s.sent.begin(), "Host: " + (s.bracketed ? "[" + name + "]" : name));
}

// The addresses to try, timed; the look-up's own limit is the connection's.
vexa::addresses_of_both<vexa::tcp::protocol_tcp> look_up(settings& s) {
    const bool numeric = vexa::is_ipv4_address(s.host.c_str()) || vexa::is_ipv6_address(s.host.c_str());
    const double begin = vexa::clock_seconds();
    s.lookup_seconds = -1;
    // An address is not looked up: a limit gone by then is the connection's.
    auto to = vexa::assign_both<vexa::tcp::protocol_tcp>(s.host, s.secure ? https_port : http_port, s.family,
                                                         numeric ? 0 : look_up_limit(s));
    if (!numeric) s.lookup_seconds = vexa::clock_seconds() - begin;
    return to;
}

// One download from the first of the addresses to accept, tried as Happy Eyeballs does (RFC
// 8305) in the resolver's order, within the connection's limits.
ratefetch::download_outcome fetch(const settings& s,
                                  const vexa::addresses_of_both<vexa::tcp::protocol_tcp>& to) {
    vexa::tcp::race_timing timing;
    timing.limit = limit_for(s, "connect");
    const double begin = vexa::clock_seconds();
    const vexa::tcp::race_winner won = vexa::tcp::connect_race(to, timing);
    const double took = vexa::clock_seconds() - begin;
    if (won.family == vexa::family_ipv4)
        return measure<vexa::family_ipv4>(s, to.v4[won.index], won.handle, took);
    return measure<vexa::family_ipv6>(s, to.v6[won.index], won.handle, took);
}

// A link-local address names no link by itself: the system could not tell which to use.
vexa::addresses_of_both<vexa::tcp::protocol_tcp>
without_zoneless(const vexa::addresses_of_both<vexa::tcp::protocol_tcp>& to) {
    vexa::addresses_of_both<vexa::tcp::protocol_tcp> kept;
    kept.v4 = to.v4;
    std::size_t six = 0;
    for (const int family : to.order) {
        if (family == vexa::family_ipv4) {
            kept.order.push_back(family);
            continue;
        }
        const auto& a = to.v6[six++];
        if (vexa::needs_zone(a)) continue;
        kept.v6.push_back(a);
        kept.order.push_back(family);
    }
    return kept;
}

// With -f, what failed before the answer, as curl tells it; without, the status of old.
int failed_status(const settings& s, int with_fail) {
    return s.fail ? with_fail : -1;
}

// -f's status for a failed step: any limit that passed (-m, --connect-timeout, the kernel's own)
// is a time-out; else the request that did not go, or the connection that did not stand.
int socket_error_status(const vexa::socket_error& e) {
    if (e.error() == vexa::platform::error_code::timed_out()) return time_limit_status;
    return std::string(e.operation()) == "send" ? send_status : connect_status;
}

// -v: where the time before the answer went, in milliseconds.
std::string timing_line(const ratefetch::download_outcome& o) {
    const auto ms = [](double seconds) {
        return seconds < 0 ? std::string("none")
                           : (vexa::basic_formatter<char>("%.3lf ms") % (seconds * 1e3)).str();
    };
    return "ratefetch: look-up " + ms(o.times.lookup) + ", connect " + ms(o.times.connect) + ", TLS " +
           ms(o.times.tls) + ", first byte " + ms(o.first_byte);
}

// A host whose addresses none can be used, with the line that says why.
struct unusable_host {
    std::string line;
};

// The answer of this hop's URL: looked up, connected, measured.
ratefetch::download_outcome fetch_hop(settings& s) {
    s.hop_started = vexa::clock_seconds();
    const auto found = look_up(s);
    const auto to = without_zoneless(found);
    if (to.order.empty())
        throw unusable_host{"ratefetch: " + vexa::printable(found.v6.front().ipaddr()) +
                            " is link-local: name its link with a zone, as in http://[" +
                            vexa::printable(found.v6.front().ipaddr()) + "%25eth0]/"};
    prepare_tls(s, to);
    return fetch(s, to);
}

// -L: takes the redirect's target as the next hop; a status to end with (the line said why), or
// 1 to go on.
int next_hop(settings& s, const ratefetch::download_outcome& o, std::vector<std::string>& seen, int hop) {
    if (hop == most_redirects) {
        error_line("ratefetch: more than " + std::to_string(most_redirects) + " redirects");
        return failed_status(s, redirects_status);
    }
    ratefetch::url_parts at;
    at.host = s.host;
    at.bracketed = s.bracketed;
    at.path = s.path;
    at.secure = s.secure;
    const std::string next = ratefetch::follow_location(at, o.location);
    if (std::find(seen.begin(), seen.end(), next) != seen.end()) {
        error_line("ratefetch: redirect loop at " + vexa::printable(next));
        return failed_status(s, redirects_status);
    }
    seen.push_back(next);
    if (s.verbose)
        error_line("ratefetch: " + std::to_string(o.http_status) + " " + vexa::printable(o.reason) + ", to " +
                   vexa::printable(next));
    const bool was_secure = s.secure;
    if (!take_url(s, next, "redirect to an invalid URL")) return -1;
    if (was_secure && !s.secure)
        error_line("ratefetch: redirected from https:// to http://: the rest is not encrypted");
    return 1;
}

// -P N: N connections to the same addresses, each asking for the whole resource, under one
// manager. A stream's socket is valid while its outcome is not counted: the manager drops it then.
template<class Socket>
struct streams_in_hand {
    std::vector<Socket*> sockets;
    // Each stream's lines, where its socket tells its end; they never move.
    std::vector<std::unique_ptr<ratefetch::connection_lines>> lines;
    double began = 0; // the first connection, precise clock
    // The first stream's peer, as the sum's lines name it; its socket may be gone by the end.
    std::string peer;
    int port = 0;

    std::uint64_t bytes() const {
        std::uint64_t n = 0;
        for (std::size_t k = 0; k < sockets.size(); ++k)
            n += counted(k) ? lines[k]->outcome().bytes : sockets[k]->bytes;
        return n;
    }
    bool counted(std::size_t k) const { return lines[k]->outcome().counted; }
    bool all_counted() const {
        for (std::size_t k = 0; k < lines.size(); ++k)
            if (!counted(k)) return false;
        return true;
    }
    // step(socket, its lines) for each stream still counting.
    template<class Step>
    void each_live(Step step) {
        for (std::size_t k = 0; k < sockets.size(); ++k)
            if (!counted(k)) step(*sockets[k], *lines[k]);
    }
};

// The streams, connected one after the other to the address that won the race (the first over
// the race's connection) and each sent the request as it stands.
template<int Family, class Manager>
void open_streams(const settings& s, const vexa::basic_sockaddress<Family, vexa::tcp::protocol_tcp>& peer,
                  vexa::platform::handle_type first, double connect_seconds, Manager& manager,
                  streams_in_hand<ratefetch::basic_measure_socket<Family>>& in_hand) {
    for (int k = 1; k <= s.streams; ++k) {
        in_hand.lines.push_back(std::make_unique<ratefetch::connection_lines>(s.events, s.verbose, k));
        ratefetch::meter_settings meter = meter_for(s, *in_hand.lines.back());
        ratefetch::basic_measure_socket<Family>* socket = nullptr;
        if (k == 1) {
            meter.connect_seconds = connect_seconds;
            socket = new ratefetch::basic_measure_socket<Family>(peer, first, meter);
        } else {
            socket = new ratefetch::basic_measure_socket<Family>(
                    std::vector<vexa::basic_sockaddress<Family, vexa::tcp::protocol_tcp>>{peer}, meter);
        }
        manager.add(socket, ratefetch::measure_handler());
        in_hand.sockets.push_back(socket);
        if (k == 1) {
            in_hand.began = socket->precise_start();
            in_hand.peer = socket->peer_name();
            in_hand.port = socket->address().port();
        }
        vexa::catch_stop_signals();
        send_request(s, *socket);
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
        out.line(s.events->line(ratefetch::sum_event(said, whole)));
    else if (whole)
        out.line(ratefetch::sum_close_line(said, in_hand.peer, in_hand.port));
    else
        out.line(ratefetch::sum_line(said, in_hand.peer, in_hand.port));
    last.start = said.end;
    last.bytes = now;
}

template<int Family>
ratefetch::download_outcome
measure_streams(const settings& s, const vexa::basic_sockaddress<Family, vexa::tcp::protocol_tcp>& peer,
                vexa::platform::handle_type first, double connect_seconds) {
    using ratefetch::download_end;
    using socket_type = ratefetch::basic_measure_socket<Family>;
    using lines_type = ratefetch::connection_lines;
    streams_in_hand<socket_type> in_hand; // outlives the sockets, which tell its lines
    vexa::basic_sockmanager<vexa::tcp::kind_stream, Family, vexa::tcp::protocol_default> manager(
            vexa::clock_variant::millisecond);
    open_streams<Family>(s, peer, first, connect_seconds, manager, in_hand);
    ratefetch::stream_sum last{0, 0, 0, s.streams};
    const double until = s.started + s.max_time;
    for (int round = 0; round < 1000000000 && !in_hand.all_counted(); ++round) {
        double wait = s.interval;
        const double left = s.max_time > 0 ? until - vexa::clock_seconds() : 0;
        if (s.max_time > 0 && left <= 0) {
            in_hand.each_live([](socket_type& k, lines_type&) { k.stop(download_end::time_limit); });
            break;
        }
        const bool to_limit = s.max_time > 0 && (wait <= 0 || left < wait);
        manager.timeout(to_limit ? left : wait);
        manager.start();
        if (vexa::stop_requested()) {
            in_hand.each_live([](socket_type& k, lines_type&) { k.stop(download_end::stopped); });
            break;
        }
        if (in_hand.all_counted() || to_limit) continue;
        in_hand.each_live([](socket_type& k, const lines_type& lines) {
            if (const auto span = k.report()) lines.interval(*span);
        });
        say_sum(s, in_hand, last, false);
        in_hand.each_live([](socket_type& k, lines_type&) {
            if (k.body_complete()) k.summary(download_end::closed);
        });
    }
    say_sum(s, in_hand, last, true);
    // What the entry tells of the answers: the first stream whose end fails the run, else the first.
    for (const auto& l : in_hand.lines)
        if (status_of(s, l->outcome()) != 0) return l->outcome();
    return in_hand.lines.front()->outcome();
}

int run(int argc, char** argv) {
    settings s;
    s.started = vexa::clock_seconds();
    const int go = read_settings(argc, argv, s);
    if (go <= 0) return go;
    ratefetch::events::event_lines events = ratefetch::events::run_event_lines();
    if (s.json) s.events = &events;
    std::vector<std::string> seen{s.url};
    try {
        for (int hop = 0;; ++hop) {
            const ratefetch::download_outcome o = fetch_hop(s);
            if (!o.redirected || vexa::stop_requested()) {
                tell_answer(s, o);
                if (s.verbose) error_line(timing_line(o));
                return status_of(s, o);
            }
            const int next = next_hop(s, o, seen, hop);
            if (next != 1) return next;
        }
    } catch (const vexa::socket_error& e) {
        error_line(e.what());
        return failed_status(s, socket_error_status(e));
    } catch (const vexa::sockaddress_error& e) {
        // The host as typed, which may hold bytes a terminal takes for commands.
        error_line(vexa::printable(e.what()));
        if (ratefetch::has_port(s.host, s.bracketed))
            error_line(
                    "ratefetch: a port in the URL is not supported: ratefetch connects to port 80 (443 for "
                    "https://)");
        return failed_status(s, e.timed_out() ? time_limit_status : look_up_status);
    } catch (const unusable_host& e) {
        error_line(e.line);
        return -1;
    } catch (const ratefetch::tls_error& e) {
        error_line(std::string("ratefetch: ") + e.what());
        const ratefetch::tls_failure kind = e.kind();
        return failed_status(s, kind == ratefetch::tls_failure::certificate ? certificate_status
                                : kind == ratefetch::tls_failure::ca_file   ? ca_file_status
                                                                            : handshake_status);
    }
}

} // namespace

// The formatter throws bad_lexical_cast only for a field width over 4096, which the meter's fixed
// formats never have. NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    return vexa::run_checking_output("ratefetch", [&] { return run(argc, argv); });
}

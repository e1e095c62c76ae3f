// pairgap: sends ICMP echo requests in pairs and reports how the path spaces them.

#include "pairgap/capacity.hpp"
#include "pairgap/capacity_run.hpp"
#include "pairgap/command_line.hpp"
#include "pairgap/echo_message.hpp"
#include "pairgap/events.hpp"
#include "pairgap/measure_handler.hpp"
#include "pairgap/measure_socket.hpp"
#include "pairgap/outcome.hpp"
#include "pairgap/probe_record.hpp"
#include "pairgap/report.hpp"
#include "pairgap/rights.hpp"
#include "pairgap/schedule.hpp"
#include "pairgap/settings.hpp"
#include "vexa/net/line_output.hpp"
#include "vexa/net/sockaddress.hpp"
#include "vexa/net/socket.hpp"
#include "vexa/net/sockmanager.hpp"
#include "vexa/net/stop.hpp"
#include "vexa/platform.hpp"
#include "vexa/text/argument.hpp"
#include "vexa/text/options.hpp"
#include "vexa/text/printable.hpp"
#include "vexa/tool_options.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifndef VEXA_VERSION
#error "VEXA_VERSION, VEXA_HOMEPAGE_URL and VEXA_BUGREPORT come from the build"
#endif

namespace {

using argument = vexa::basic_argument<char>;

void usage(std::ostream& os) {
    os << "usage: pairgap hostname [options]" << std::endl;
    os << std::endl;
    os << "options:" << std::endl;
    os << "  -i # (msec)\t sending interval" << std::endl;
    os << "  -l # (byte)\t data length" << std::endl;
    os << "  -n #\t\t number of probing packets" << std::endl;
    os << "  -t # (sec)\t timeout value" << std::endl;
    os << "  -v\t\t print debug information" << std::endl;
    os << std::endl;
    os << "Use VEXA version " << VEXA_VERSION << ". "
       << "See also <" << VEXA_HOMEPAGE_URL << ">" << std::endl;
    os << "Report bugs to <" << VEXA_BUGREPORT << ">" << std::endl;
}

// Every line goes out at once and is checked: a failed write leaves as vexa::write_error.
vexa::line_stream out(vexa::platform::standard_output);
vexa::line_stream err(vexa::platform::standard_error);

void fail(const std::string& message) {
    err << "pairgap: " << message << std::endl;
}

// Neither the raw nor the datagram ICMP socket could be had: the two ways to get one.
void no_rights_hint() {
    std::string path = vexa::platform::executable_path();
    if (path.empty()) path = "pairgap";
    fail("grant cap_net_raw (setcap cap_net_raw+ep " + path +
         ") or widen net.ipv4.ping_group_range to include group " +
         std::to_string(vexa::platform::effective_group()));
}

// A word that a user may have meant for the host: an IPv6 address, or a name or a dotted IPv4
// address (letters, digits, dots, hyphens, underscores), never a number alone as a count is.
bool looks_like_host(const std::string& word) {
    if (vexa::is_ipv6_address(word.c_str())) return true;
    if (word.empty() || word.front() == '-' || word.front() == '.') return false;
    bool letter = false;
    int dots = 0;
    for (const char c : word) {
        if (std::isalpha(static_cast<unsigned char>(c)) != 0)
            letter = true;
        else if (c == '.')
            ++dots;
        else if (std::isdigit(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_')
            return false;
    }
    return letter || dots == 3;
}

// No host. --help asks to read the help: on standard output, status 0. Otherwise the usage, and
// the help where -h asked for it, go where the usage goes without a host, after the command line
// mended where the host came after an option, as ping users type it. 0 or -1.
int without_host(const argument& args, const vexa::option_table& table) {
    if (args.exists("help")) {
        usage(out);
        out << table.help() << std::flush;
        return 0;
    }
    const std::string mended = table.first_moved(args, looks_like_host);
    if (!mended.empty()) fail("the host comes first: " + mended);
    usage(err);
    if (table.given(args, "h,help")) err << table.help() << std::flush;
    return -1;
}

// What read_settings leaves to be decided once the host is looked up: the family asked for (2 or
// 10 where -4 or -6 asked for one, else 0), and a data length that only IPv6 can carry, with the
// option's refusal should the host be reached over IPv4.
struct pending {
    int family = 0;
    std::string too_long_for_ipv4;
};

// --record's file, the last one given; without -c there are no probes to record.
std::string record_path(const vexa::option_table& table, const argument& args, bool capacity) {
    const std::vector<std::string> record = table.all_values(args, "record");
    if (record.empty()) return std::string();
    if (!capacity) {
        fail("ignoring --record " + vexa::printable(record.back()) +
             ": only a capacity run (-c) has probes to record");
        return std::string();
    }
    return record.back();
}

// Three samples make a report, and a pair gives one. A capacity run sends probes of its own (a
// count of 0 or less still sends nothing).
void warn_of_count(const argument::option<int>& count, bool capacity) {
    if (count.value <= 0) {
        fail(count.spelled + " " + count.text + " sends nothing");
    } else if (count.value < 6 && !capacity) {
        fail(count.spelled + " " + count.text +
             " gives no report: a report needs 3 samples, one a pair (-n 6 or more)");
    }
}

// 1: run, 0: done (help or version printed), -1: refused (line or usage written).
int read_settings(int argc, char** argv, pairgap::run_settings& s, pending& later) {
    const vexa::option_table& table = pairgap::options();
    try {
        const argument args(argc, argv);
        if (table.given(args, "V,version")) {
            out << "pairgap " << VEXA_VERSION << " (vexa " << VEXA_VERSION << ")" << std::endl;
            return 0;
        }
        if (args.params().empty()) return without_host(args, table);
        if (table.given(args, "h,help")) {
            usage(out);
            out << table.help() << std::flush;
            return 0;
        }
        s.host = args.params().front();
        const vexa::family_choice family = vexa::family_option(table, args);
        if (!family.refusal.empty()) {
            fail(family.refusal);
            return -1;
        }
        later.family = family.family;
        // The settings hold seconds and the whole message; the options give ms and the data.
        constexpr int header = static_cast<int>(pairgap::header_length);
        s.interval = table.read(args, "i,interval", s.interval * 1000.0).value / 1000.0;
        const auto length = table.read(args, "l,length", s.length - header);
        // IPv6 carries 20 bytes more: a length past IPv4's waits for the host's family.
        if (length.value > int{pairgap::max_data_length}) {
            if (later.family == vexa::family_ipv4) throw vexa::option_error(length.spelled, length.text);
            later.too_long_for_ipv4 = vexa::option_error(length.spelled, length.text).what();
        }
        s.length = length.value + header;
        const auto count = table.read(args, "n", s.count); // 0 or less sends nothing
        s.count = count.value;
        s.timeout = table.read(args, "t,timeout", s.timeout).value;
        s.pause = table.read(args, "p,pause", s.pause).value;
        s.capacity = table.given(args, "c,capacity");
        s.json = table.given(args, "json");
        s.verbose = table.given(args, "v,verbose");
        s.progress = vexa::progress_asked(table, args);
        for (const std::string& line : table.warnings(args)) fail(line);
        s.record = record_path(table, args, s.capacity);
        warn_of_count(count, s.capacity);
    } catch (const std::out_of_range& e) {
        fail(e.what());
        return -1;
    } catch (const vexa::option_error& e) {
        fail(e.what());
        return -1;
    }
    return 1;
}

// A capacity run's pairs as a schedule's would count them, for the report of its pairs.
pairgap::run_outcome pair_outcome(const pairgap::capacity_run& run) {
    pairgap::run_outcome outcome;
    for (const pairgap::capacity_probe& p : run.probes) {
        if (p.requests != 2) continue;
        if (p.loss.lost()) {
            outcome.pairs.add_failure(p.loss);
            continue;
        }
        outcome.add_sample(p.sent[1] - p.sent[0], p.received[1] - p.received[0]);
        outcome.pairs.add_sample();
    }
    return outcome;
}

// --record's file: opened before the first request, so that one that cannot be written is said
// before anything is sent, and written once the run has ended, so that no write comes between a
// probe's packets.
class record_file {
public:
    record_file() = default;
    record_file(const record_file&) = delete;
    record_file& operator=(const record_file&) = delete;
    ~record_file() {
        if (handle_ != vexa::platform::invalid_handle) vexa::platform::close_file(handle_);
    }

    // Empty where it opened (or none was asked for); else the line that says why not.
    std::string open(const std::string& path) {
        path_ = path;
        if (path.empty()) return std::string();
        const vexa::platform::result<vexa::platform::handle_type> opened =
                vexa::platform::open_for_writing(path.c_str());
        if (!opened.ok()) return "cannot open " + vexa::printable(path) + ": " + opened.error.text();
        handle_ = opened.value;
        return std::string();
    }

    // The probes, one a line, and the file closed; empty where it went, else the line that says why not.
    std::string write(const std::vector<pairgap::capacity_probe>& probes) {
        if (handle_ == vexa::platform::invalid_handle) return std::string();
        const std::string text = pairgap::probe_record(probes);
        const vexa::platform::handle_type h = handle_;
        handle_ = vexa::platform::invalid_handle;
        try {
            vexa::line_writer(h).write(text.data(), text.size());
        } catch (const vexa::write_error& e) {
            vexa::platform::close_file(h);
            return "cannot write " + vexa::printable(path_) + ": " +
                   vexa::platform::error_code(e.code()).text();
        }
        if (const vexa::platform::error_code closed = vexa::platform::close_file(h); closed.failed())
            return "cannot write " + vexa::printable(path_) + ": " + closed.text();
        return std::string();
    }

private:
    std::string path_;
    vexa::platform::handle_type handle_ = vexa::platform::invalid_handle;
};

// -c: the capacity run's probes in place of the schedule; the report line of its pairs, then the
// verdict's lines (or the JSON report carrying both).
template<int Family>
int measure_capacity(const pairgap::run_settings& s, pairgap::basic_measure_socket<Family>* socket,
                     typename pairgap::basic_measure_handler<Family>::manager_type& manager,
                     pairgap::events::event_lines& events, record_file& record) {
    constexpr int header = pairgap::basic_measure_socket<Family>::ip_header_length;
    pairgap::capacity_sink on_probe;
    if (s.json)
        on_probe = [&events](const pairgap::capacity_probe& p, int probe, int of_its_kind) {
            out << events.line(pairgap::events::probe(p, probe, of_its_kind)) << std::endl;
        };
    // Up to 40 s of probing: where someone watches, which probe and how long so far.
    vexa::progress_line progress(s.progress);
    const pairgap::capacity_run run =
            pairgap::run_capacity(s, socket, manager, s.verbose, err, on_probe, progress.shower());
    progress.clear();
    pairgap::run_outcome outcome = pair_outcome(run);
    if (manager.size() != 0) outcome.address = socket->reply_from().ipaddr();
    const int length = run.bytes - header;
    if (s.json) {
        out << events.line(pairgap::events::report(length, outcome, outcome.pairs.pairs(), &run))
            << std::endl;
    } else {
        if (outcome.samples() >= pairgap::report_samples)
            out << pairgap::report_line(length, outcome) << std::endl;
        out << pairgap::capacity_lines(run.verdict, run.bytes) << std::endl;
    }
    if (const std::string refused = record.write(run.probes); !refused.empty()) {
        fail(refused);
        return -1;
    }
    return 0;
}

// The family's ICMP socket towards to, opened with the right to a raw socket, which is dropped
// once it is open; none (and the line said) where the rights cannot be dropped.
template<int Family, class Address>
std::unique_ptr<pairgap::basic_measure_socket<Family>> open_socket(const Address& to) {
    using measure_socket = pairgap::basic_measure_socket<Family>;
    typename measure_socket::address_type destination;
    destination.record() = to.record();
    // The right to a raw socket for its open alone; the address was looked up without it. Ours
    // until the manager takes it: a line that fails before then must not leak it.
    pairgap::raise_raw_right();
    std::unique_ptr<measure_socket> owned(new measure_socket(destination));
    // The rights were for opening the socket: what comes from the network is read without them.
    if (const vexa::platform::error_code refused = pairgap::drop_rights(); refused.failed()) {
        owned.reset();
        fail("cannot drop privileges: " + refused.text());
    }
    return owned;
}

// Before the first request: -v's line naming the address probed, the JSON start event.
void announce(const pairgap::run_settings& s, const std::string& address, bool ipv6,
              pairgap::events::event_lines& events) {
    if (s.verbose) {
        // A name may have several addresses: say which one this run probes.
        err << "probing " << address << (address == s.host ? "" : " (" + vexa::printable(s.host) + ")")
            << std::endl;
    }
    if (s.json) out << events.line(pairgap::events::start(s, address, ipv6 ? "IPv6" : "IPv4")) << std::endl;
}

// A schedule's report: the JSON event, the line, or the samples that came. 1 where enough packets
// for a report gave none, with the line that says why.
int report_schedule(const pairgap::run_settings& s, const pairgap::run_outcome& outcome,
                    pairgap::events::event_lines& events) {
    const int planned = pairgap::planned_pairs(s.count);
    if (s.verbose && outcome.ignored.total() > 0) err << pairgap::ignored_line(outcome.ignored) << std::endl;
    if (s.json) {
        // The report event also without a report line: the pairs say why.
        out << events.line(pairgap::events::report(s.length, outcome, planned)) << std::endl;
    } else if (outcome.samples() >= pairgap::report_samples) {
        out << pairgap::report_line(s.length, outcome) << std::endl;
    } else if (!s.verbose) {
        // -v has printed each sample as it came.
        for (const std::string& line : pairgap::unreported_sample_lines(outcome)) out << line << std::endl;
    }
    if (outcome.samples() < pairgap::report_samples && s.count >= 6) {
        // Enough packets for a report, and none came: a failure, and why.
        err << outcome.pairs.no_report_line(planned) << std::endl;
        return 1;
    }
    return 0;
}

// The schedule of pairs on the registered socket, then its report.
template<int Family>
int measure_schedule(const pairgap::run_settings& s, pairgap::basic_measure_socket<Family>* socket,
                     typename pairgap::basic_measure_handler<Family>::manager_type& manager,
                     const pairgap::basic_measure_handler<Family>& handler,
                     pairgap::events::event_lines& events) {
    pairgap::pair_sink on_pair;
    if (s.json)
        on_pair = [&events](const pairgap::pair_record& r) {
            out << events.line(pairgap::events::pair(r)) << std::endl;
        };
    // Where someone watches: which pair, and how long until the next thing happens.
    vexa::progress_line progress(s.progress);
    const pairgap::run_outcome outcome =
            pairgap::run_pairs(s, socket, manager, handler, out, err, on_pair, progress.shower());
    progress.clear();
    return report_schedule(s, outcome, events);
}

// One run over the family's ICMP socket. Errors of the socket and the address are the caller's.
template<int Family, class Address>
int measure(const pairgap::run_settings& s, const Address& to, record_file& record) {
    using measure_socket = pairgap::basic_measure_socket<Family>;
    constexpr bool ipv6 = Family == vexa::family_ipv6;
    std::unique_ptr<measure_socket> owned = open_socket<Family>(to);
    if (!owned) return -1;
    measure_socket* const socket = owned.get();
    // From the first request on, Ctrl-C ends the schedule and the report shows what came.
    vexa::catch_stop_signals();
    // The run's events, the first of which carries the schema.
    pairgap::events::event_lines events = pairgap::events::run_event_lines();
    announce(s, socket->to().ipaddr(), ipv6, events);
    // A reply counts only whole: a capacity run's probes are the route's MTU, up to the largest
    // datagram, so its buffer holds that.
    const std::size_t largest = static_cast<std::size_t>(
            s.capacity ? pairgap::probe_bytes(socket->route_mtu(), s.length, measure_socket::ip_header_length,
                                              ipv6 ? pairgap::max_data_length6 : pairgap::max_data_length)
                       : s.length);
    const pairgap::basic_measure_handler<Family> handler(largest + 1024);
    socket->trial().start_sending();
    typename pairgap::basic_measure_handler<Family>::manager_type manager;
    manager.add(owned.release(), handler);
    if (s.capacity && s.count > 0) return measure_capacity(s, socket, manager, events, record);
    return measure_schedule(s, socket, manager, handler, events);
}

int run(int argc, char** argv) {
    // Before anything is read: what the program file grants beyond its user is held, not used.
    if (const vexa::platform::error_code refused = pairgap::lower_rights(); refused.failed()) {
        fail("cannot drop privileges: " + refused.text());
        return -1;
    }
    pairgap::run_settings s;
    pending later;
    const int go = read_settings(argc, argv, s, later);
    if (go <= 0) return go;
    if (const std::string refused = pairgap::rate_refusal(s, vexa::platform::real_user()); !refused.empty()) {
        fail(refused);
        return -1;
    }
    s.user_paced = vexa::platform::real_user() != 0;
    // With the user's own rights, before the look-up.
    record_file record;
    if (const std::string refused = record.open(s.record); !refused.empty()) {
        fail(refused);
        return -1;
    }
    try {
        // One look-up for the run. An IPv6 address, or a name with IPv6 addresses only, is probed
        // over ICMPv6.
        vexa::host_addresses host;
        try {
            host = vexa::resolve_host(s.host.c_str(), later.family);
        } catch (const vexa::sockaddress_error&) {
            // A length no IPv4 host takes is refused first, as before the look-up.
            if (!later.too_long_for_ipv4.empty()) {
                fail(later.too_long_for_ipv4);
                return -1;
            }
            throw;
        }
        if (host.family == vexa::family_ipv6) return measure<vexa::family_ipv6>(s, host.six.front(), record);
        if (!later.too_long_for_ipv4.empty()) {
            fail(later.too_long_for_ipv4);
            return -1;
        }
        return measure<vexa::family_ipv4>(s, host.four.front(), record);
    } catch (const vexa::socket_error& e) {
        err << e.what() << std::endl;
        if (std::string(e.operation()) == "open" && vexa::platform::is_permission_error(e.code()))
            no_rights_hint();
        return -1;
    } catch (const vexa::sockaddress_error& e) {
        // The host as typed, which may hold bytes a terminal takes for commands.
        err << vexa::printable(e.what()) << std::endl;
        return -1;
    }
}
} // namespace

// The option table throws logic_error only for a name it does not declare, which every run of
// read_settings would show at once. NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    return vexa::run_checking_output("pairgap", [&] { return run(argc, argv); });
}

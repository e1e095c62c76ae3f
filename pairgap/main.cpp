// pairgap: sends ICMP echo requests in pairs and reports how the path spaces them.

#include "pairgap/echo.hpp"
#include "pairgap/probe.hpp"
#include "vexa/argument.hpp"
#include "vexa/lexical_cast.hpp"
#include "vexa/platform.hpp"
#include "vexa/sockaddress.hpp"
#include "vexa/socket.hpp"
#include "vexa/sockmanager.hpp"
#include "vexa/stop.hpp"

#include <cctype>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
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

void fail(const std::string& message) {
    std::cerr << "pairgap: " << message << std::endl;
}

// Neither the raw nor the datagram ICMP socket could be had: the two ways to get one.
void no_rights_hint() {
    std::string path = vexa::platform::executable_path();
    if (path.empty()) path = "pairgap";
    fail("grant cap_net_raw (setcap cap_net_raw+ep " + path +
         ") or widen net.ipv4.ping_group_range to include group " +
         std::to_string(vexa::platform::effective_group()));
}

// The parser takes "-5" for an option named 5, so a negative value leaves its option without one;
// it is picked up here so that it can be refused (or, for -n, obeyed) rather than silently
// replaced by the default.
bool looks_negative(const std::string& a) {
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    return a.size() >= 2 && a[0] == '-' && (digit(a[1]) || (a[1] == '.' && a.size() >= 3 && digit(a[2])));
}

// The name the parser gives an argument that names one option ("-i", "--interval"), else "".
std::string option_name(const std::string& a) {
    if (a.size() < 2 || a[0] != '-' || (a.size() > 2 && a[1] != '-')) return std::string();
    const auto start = a.find_first_not_of('-');
    return start == std::string::npos ? std::string() : a.substr(start);
}

// Reads one setting under its alternative names, the way assign does (a later name wins, within
// one name the first value). On a failure writes the line and returns false.
template<class T>
bool read_option(argument& args, const std::vector<std::string>& words,
                 std::initializer_list<const char*> names, T& target, std::string& typed, std::string& text) {
    typed.clear();
    text.clear();
    for (const char* name : names) {
        const auto found = args.options().find(name);
        if (found == args.options().end()) continue;
        const std::string shown = (std::string(name).size() == 1 ? "-" : "--") + std::string(name);
        if (!found->second.empty()) {
            try {
                args.assign(name, target);
            } catch (const vexa::bad_lexical_cast&) {
                fail("invalid value for " + shown + ": " + found->second.front());
                return false;
            }
            typed = shown;
            text = found->second.front();
            continue;
        }
        for (std::size_t j = 0; j + 1 < words.size(); ++j) {
            if (option_name(words[j]) != name || !looks_negative(words[j + 1])) continue;
            try {
                target = vexa::lexical_cast<T>(words[j + 1]);
            } catch (const vexa::bad_lexical_cast&) {
                fail("invalid value for " + shown + ": " + words[j + 1]);
                return false;
            }
            typed = shown;
            text = words[j + 1];
            break;
        }
    }
    return true;
}

// 1: run, 0: done (help printed), -1: refused (line or usage written).
int read_settings(int argc, char** argv, vexa::icmp::probe_settings& s) {
    std::vector<std::string> words(argv, argv + argc);
    argument* parsed = nullptr;
    try {
        parsed = new argument(argc, argv);
    } catch (const std::out_of_range&) {
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (words[i].empty()) {
                fail("empty argument");
                return -1;
            }
            if (words[i].find_first_not_of('-') == std::string::npos) {
                fail("invalid argument: " + words[i]);
                return -1;
            }
        }
        fail("invalid command line");
        return -1;
    }
    std::unique_ptr<argument> args(parsed);
    if (args->params().empty()) {
        usage(std::cerr);
        return -1;
    }
    if (args->exists("h,help")) {
        usage(std::cout);
        return 0;
    }
    s.host = args->params().front();
    std::string typed, text;
    if (!read_option(*args, words, {"i", "interval"}, s.interval, typed, text)) return -1;
    // NaN fails both tests.
    if (!(s.interval >= 0)) {
        fail("invalid value for " + typed + ": " + text);
        return -1;
    }
    if (!read_option(*args, words, {"l", "length"}, s.length, typed, text)) return -1;
    if (s.length < 0 || s.length > static_cast<int>(vexa::icmp::max_data_length)) {
        fail("invalid value for " + typed + ": " + text);
        return -1;
    }
    if (!read_option(*args, words, {"n"}, s.count, typed, text)) return -1;
    if (!read_option(*args, words, {"t", "timeout"}, s.timeout, typed, text)) return -1;
    if (!(s.timeout > 0)) {
        fail("invalid value for " + typed + ": " + text);
        return -1;
    }
    s.interval /= 1000.0;
    s.length += 8;
    s.verbose = args->exists("v,verbose");
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    vexa::icmp::probe_settings s;
    const int go = read_settings(argc, argv, s);
    if (go <= 0) return go;
    try {
        auto* socket = new vexa::icmp::measure_socket(s.host);
        // From the first request on, Ctrl-C ends the schedule and the report shows what came.
        vexa::catch_stop_signals();
        vexa::icmp::measure_handler handler(static_cast<std::size_t>(s.length) + 1024);
        socket->state = vexa::icmp::measure_socket::sending;
        vexa::basic_sockmanager<3, 2, 1> manager;
        manager.add(socket, handler);
        vexa::icmp::probe_outcome out;
        vexa::icmp::run_pairs(s, socket, manager, out, std::cout, std::cerr);
        if (out.recv_ms.size() >= 3) std::cout << vexa::icmp::report_line(s.length, out) << std::endl;
    } catch (const vexa::socket_error& e) {
        std::cerr << e.what() << std::endl;
        if (std::string(e.operation()) == "open" && vexa::platform::is_permission_error(e.code()))
            no_rights_hint();
        return -1;
    } catch (const vexa::sockaddress_error& e) {
        std::cerr << e.what() << std::endl;
        return -1;
    }
    return 0;
}

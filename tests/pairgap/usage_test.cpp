// ctest label: root
// pairgap's command line end to end: usage text, refused values, exit statuses, and that nothing
// is sent when nothing should be. Each case runs in a network namespace of its own.

#include "pairgap/command_line.hpp"
#include "pairgap/samples.hpp"
#include "support/case_name.hpp"
#include "support/process.hpp"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the pairgap program once for each row of a table and compares its exit status, its two
// output streams byte for byte, and the number of echo requests that left the namespace. A row
// gives what each stream should hold as a kind; the test turns the kind into text, made from the
// usage, the option table's help or the row's own message. The build's cache supplies the two
// addresses at the end of the usage, and the resolved program path completes the hint about a
// refused socket. The rows do not build on each other, so a case can run alone.
std::string cache_value(const std::string& name) {
    // Read from the build tree when the test runs, so that directory must still be there. If the
    // file cannot be opened, the loop ends at once and the fallback below is returned.
    std::ifstream cache(VEXA_BINARY_DIR "/CMakeCache.txt");
    std::string line;
    while (std::getline(cache, line)) {
        // An entry reads NAME:TYPE=VALUE. The first colon ends the name, so a colon inside the
        // value, as in a web address, does no harm.
        const auto colon = line.find(':');
        // The first equals sign starts the value; further ones belong to it and are kept.
        const auto equals = line.find('=');
        // The whole name has to match, not just its beginning: an entry whose name merely starts
        // with the one looked for is passed over. For VEXA_HOMEPAGE_URL:STRING=x the colon is at
        // 17 and the equals sign at 24, so the value starts at 25. Comment and blank lines fail
        // one of these tests.
        if (colon != std::string::npos && equals != std::string::npos && line.compare(0, colon, name) == 0 &&
            colon == name.size())
            return line.substr(equals + 1);
    }
    // A missing entry gives a text that names it, so the failed comparison shows which one was
    // absent. An entry that is present but empty gives an empty string instead.
    return "<" + name + " not in the cache>";
}

// The expected usage, compared byte for byte: each tab, blank and line end counts. It is put
// together again at each call, reading the cache twice.
std::string usage_text() {
    // The version is written out here and again under text::version in the test below; a new
    // version has to change both.
    return "usage: pairgap hostname [options]\n"
           "\n"
           "options:\n"
           "  -i # (msec)\t sending interval\n"
           "  -l # (byte)\t data length\n"
           "  -n #\t\t number of probing packets\n"
           "  -t # (sec)\t timeout value\n"
           "  -v\t\t print debug information\n"
           "\n"
           "Use VEXA version 0.14.0. See also <" +
           cache_value("VEXA_HOMEPAGE_URL") + ">\nReport bugs to <" + cache_value("VEXA_BUGREPORT") + ">\n";
}

// The program's file as the kernel names it in the hint that follows a refused socket.
std::string program_path() {
    // realpath writes up to PATH_MAX bytes, the ending zero included, into a buffer it is given,
    // so the size must not shrink.
    char resolved[PATH_MAX];
    // The copy that other users can run, the same one the test starts for rows with a user; the
    // path of the ordinary build would not match the hint.
    const std::string& program = vexa_test::pairgap_for_anyone();
    // Symbolic links are resolved because the hint carries the resolved path. If realpath fails,
    // the unresolved path is used, and the comparison then shows the difference.
    return realpath(program.c_str(), resolved) != nullptr ? std::string(resolved) : program;
}

// mended_usage, mended_help: err, then the usage (and the help).
enum class text { none, usage, help, version, exact, mended_usage, mended_help };

// One command line and all that is expected of it. Rows fill the fields by position, so a new
// field belongs at the end with a default, as user has, or each row must change.
struct usage_case {
    // Shown in test listings and added to each failure message.
    const char* why;
    // What follows the program's name, in order. The order matters: the host has to come first,
    // and several rows check what is said when it does not. Empty means that the program gets no
    // arguments.
    std::vector<std::string> args;
    // The status as the parent sees it, eight bits wide: a program that ends with -1 gives 255.
    int status;
    // Expected on standard output; none means that the stream must stay empty, not that it goes
    // unchecked.
    text out_kind;
    // Expected on standard error, by the same kinds. The usage goes here when it answers a
    // mistake, and the help goes to standard output when it was asked for after a host.
    text err_kind;
    // For the other kinds this is not looked at, and the rows leave it empty.
    std::string err; // when err_kind is exact, mended_usage or mended_help
    // Zero shows that a value was refused before anything was sent, which the message alone would
    // not prove.
    long echos;      // requests that must have left
    // A numeric user id to run as. Rows that leave it out get the empty string and run the
    // ordinary build as the test's own user.
    std::string user = std::string();
};

// Many rows sit just past a limit. An IPv4 datagram holds 65535 bytes, less 20 for its header and
// 8 for ICMP: 65507 of data, so 65508 is refused. IPv6 does not count its header, so 65527 fits
// and 65528 is refused. With a host that does not resolve, 65527 is refused too, and the value is
// reported rather than the host. Where a row expects several lines, their order is part of the
// check.
const usage_case usage_cases[] = {
        {"no arguments", {}, 255, text::none, text::usage, "", 0},
        // Help: the usage and then every option; where the usage goes, with its status.
        {"help alone is no host", {"-h"}, 255, text::none, text::help, "", 0},
        {"host and help", {"127.0.0.1", "-h"}, 0, text::help, text::none, "", 0},
        {"host and long help", {"127.0.0.1", "--help", "-n", "4"}, 0, text::help, text::none, "", 0},
        // --help is how one asks to read the help: on standard output, also without a host.
        {"long help alone", {"--help"}, 0, text::help, text::none, "", 0},
        {"long help after options", {"-n", "4", "--help"}, 0, text::help, text::none, "", 0},
        {"help before a host",
         {"-h", "127.0.0.1"},
         255,
         text::none,
         text::mended_help,
         "pairgap: the host comes first: pairgap 127.0.0.1 -h\n",
         0},
        {"version alone", {"-V"}, 0, text::version, text::none, "", 0},
        {"version after a host", {"127.0.0.1", "--version", "-n", "2"}, 0, text::version, text::none, "", 0},
        // A host after an option is a value to the parse: the line says how it would run.
        {"options before the host leave no host",
         {"-n", "2", "127.0.0.1"},
         255,
         text::none,
         text::mended_usage,
         "pairgap: the host comes first: pairgap 127.0.0.1 -n 2\n",
         0},
        {"a host after a flag",
         {"-c", "10.224.1.2"},
         255,
         text::none,
         text::mended_usage,
         "pairgap: the host comes first: pairgap 10.224.1.2 -c\n",
         0},
        {"a name among options, the others kept in order",
         {"-n", "6", "-i", "0", "host.example", "-v"},
         255,
         text::none,
         text::mended_usage,
         "pairgap: the host comes first: pairgap host.example -n 6 -i 0 -v\n",
         0},
        {"an IPv6 address after a cluster",
         {"-vc", "::1", "-n", "8"},
         255,
         text::none,
         text::mended_usage,
         "pairgap: the host comes first: pairgap ::1 -vc -n 8\n",
         0},
        {"a word with a blank is quoted as a shell takes it back",
         {"--note", "a b", "router_1"},
         255,
         text::none,
         text::mended_usage,
         "pairgap: the host comes first: pairgap router_1 --note 'a b'\n",
         0},
        // No word that could be the host: the usage alone.
        {"an option's own value is no host", {"-i", "fast"}, 255, text::none, text::usage, "", 0},
        {"a number is no host", {"-n", "6", "20"}, 255, text::none, text::usage, "", 0},
        {"count 0 sends nothing",
         {"127.0.0.1", "-n", "0"},
         0,
         text::none,
         text::exact,
         "pairgap: -n 0 sends nothing\n",
         0},
        {"negative count sends nothing",
         {"127.0.0.1", "-n", "-3"},
         0,
         text::none,
         text::exact,
         "pairgap: -n -3 sends nothing\n",
         0},
        // A negative count is a value, not also a cluster of flags (-6, -4).
        {"a count of -6 is no -6",
         {"127.0.0.1", "-n", "-6"},
         0,
         text::none,
         text::exact,
         "pairgap: -n -6 sends nothing\n",
         0},
        {"the least count is no -4 and -6",
         {"127.0.0.1", "-n", "-2147483648"},
         0,
         text::none,
         text::exact,
         "pairgap: -n -2147483648 sends nothing\n",
         0},
        {"the first count wins, also when negative",
         {"127.0.0.1", "-n", "-3", "-n", "2"},
         0,
         text::none,
         text::exact,
         "pairgap: ignoring 2 after -n: -n -3 is read\npairgap: -n -3 sends nothing\n",
         0},
        // What the run will not use is named; the run goes on as without it.
        {"a cluster, a flag's value, an unknown option",
         {"127.0.0.1", "-n", "0", "--bogus", "-c", "6", "-i0", "5", "-n", "8"},
         0,
         text::none,
         text::exact,
         "pairgap: ignoring unknown option --bogus\npairgap: ignoring 6: -c takes no value\n"
         "pairgap: ignoring -i0: did you mean -i 0?\npairgap: ignoring 5 -n 8: nothing after -i0 is read\n"
         "pairgap: -n 0 sends nothing\n",
         0},
        {"an unknown option with a terminal escape is named escaped",
         {"127.0.0.1", "-n", "0", "--\x1b[2J"},
         0,
         text::none,
         text::exact,
         "pairgap: ignoring unknown option --\\x1b[2J\npairgap: -n 0 sends nothing\n",
         0},
        {"a count past an int",
         {"127.0.0.1", "-n", "2147483648"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid value for -n: 2147483648\n",
         0},
        {"a fraction for a count",
         {"127.0.0.1", "-n", "3.9"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid value for -n: 3.9\n",
         0},
        {"hexadecimal length",
         {"127.0.0.1", "-l", "0x10"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid value for -l: 0x10\n",
         0},
        {"count 1: one request, no report",
         {"127.0.0.1", "-n", "1", "-t", "2"},
         0,
         text::none,
         text::exact,
         "pairgap: -n 1 gives no report: a report needs 3 samples, one a pair (-n 6 or more)\n",
         1},
        {"unresolvable host",
         {"nohost.invalid", "-n", "2"},
         255,
         text::none,
         text::exact,
         "pairgap: -n 2 gives no report: a report needs 3 samples, one a pair (-n 6 or "
         "more)\nnohost.invalid: Non-existent address or service\n",
         0},
        {"a host with terminal escapes is shown escaped",
         {"\x1b]0;x\x07\x1b[2Jno.invalid", "-n", "6"},
         255,
         text::none,
         text::exact,
         "\\x1b]0;x\\x07\\x1b[2Jno.invalid: Non-existent address or service\n",
         0},
        {"negative data length",
         {"127.0.0.1", "-l", "-1"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid value for -l: -1\n",
         0},
        {"data length beyond an IPv4 datagram",
         {"127.0.0.1", "--length", "65508"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid value for --length: 65508\n",
         0},
        {"negative interval",
         {"127.0.0.1", "-i", "-5"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid value for -i: -5\n",
         0},
        {"the first interval wins, also when negative",
         {"127.0.0.1", "-i", "-5", "-i", "50"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid value for -i: -5\n",
         0},
        {"the range sees the long name's value only",
         {"127.0.0.1", "-i", "-5", "--interval", "0", "-n", "0"},
         0,
         text::none,
         text::exact,
         "pairgap: ignoring -5 after -i: --interval 0 is read\npairgap: -n 0 sends nothing\n",
         0},
        {"the option as typed",
         {"127.0.0.1", "---timeout", "-1"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid value for ---timeout: -1\n",
         0},
        {"negative long interval",
         {"127.0.0.1", "--interval", "-0.5", "-n", "2"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid value for --interval: -0.5\n",
         0},
        {"zero time-out",
         {"127.0.0.1", "-t", "0"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid value for -t: 0\n",
         0},
        {"negative time-out",
         {"127.0.0.1", "--timeout", "-1"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid value for --timeout: -1\n",
         0},
        {"count not a number",
         {"127.0.0.1", "-n", "abc"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid value for -n: abc\n",
         0},
        {"interval not a number",
         {"127.0.0.1", "-i", "fast"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid value for -i: fast\n",
         0},
        {"length not a number",
         {"127.0.0.1", "-l", "x1"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid value for -l: x1\n",
         0},
        {"lone minus sign",
         {"127.0.0.1", "-"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid argument: -\n",
         0},
        {"lone double minus",
         {"127.0.0.1", "-n", "2", "--"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid argument: --\n",
         0},
        {"empty argument", {"127.0.0.1", ""}, 255, text::none, text::exact, "pairgap: empty argument\n", 0},
        // The record's file is opened before the look-up: nothing is sent where it cannot be.
        {"a record file that cannot be opened",
         {"invalid.", "-c", "--record", "/no/such/dir/run.txt"},
         255,
         text::none,
         text::exact,
         "pairgap: cannot open /no/such/dir/run.txt: No such file or directory\n",
         0},
        // Only a capacity run has probes to record: the file is neither opened nor made.
        {"a record without -c",
         {"127.0.0.1", "-n", "1", "-t", "2", "--record", "/no/such/dir/run.txt"},
         0,
         text::none,
         text::exact,
         "pairgap: ignoring --record /no/such/dir/run.txt: only a capacity run (-c) has probes to record\n"
         "pairgap: -n 1 gives no report: a report needs 3 samples, one a pair (-n 6 or more)\n",
         1},
        // The family follows the host; -4 and -6 force one, and a host without it has no address.
        {"count 1 over IPv6: one request",
         {"::1", "-n", "1", "-t", "2"},
         0,
         text::none,
         text::exact,
         "pairgap: -n 1 gives no report: a report needs 3 samples, one a pair (-n 6 or more)\n",
         1},
        {"-4 with an IPv6 address",
         {"::1", "-4", "-n", "2"},
         255,
         text::none,
         text::exact,
         "pairgap: -n 2 gives no report: a report needs 3 samples, one a pair (-n 6 or more)\n::1: "
         "Non-existent address or service\n",
         0},
        {"-6 with an IPv4 address",
         {"127.0.0.1", "-6", "-n", "2"},
         255,
         text::none,
         text::exact,
         "pairgap: -n 2 gives no report: a report needs 3 samples, one a pair (-n 6 or more)\n127.0.0.1: "
         "Non-existent address or service\n",
         0},
        {"-4 and -6 together",
         {"::1", "-4", "-6"},
         255,
         text::none,
         text::exact,
         "pairgap: -4 and -6 exclude each other\n",
         0},
        // An IPv6 payload length leaves out the IPv6 header: 20 data bytes more than over IPv4.
        {"data length beyond an IPv6 datagram",
         {"::1", "-l", "65528"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid value for -l: 65528\n",
         0},
        {"IPv6's largest data length over IPv4",
         {"::1", "-4", "--length", "65527"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid value for --length: 65527\n",
         0},
        {"unresolvable host with IPv6's largest data length",
         {"nohost.invalid", "-l", "65527"},
         255,
         text::none,
         text::exact,
         "pairgap: invalid value for -l: 65527\n",
         0},
        // The namespace's ping group range is closed ("1 0"), so no datagram ICMP socket either.
        {"no raw socket without the right",
         {"127.0.0.1", "-n", "2"},
         255,
         text::none,
         text::exact,
         "pairgap: -n 2 gives no report: a report needs 3 samples, one a pair (-n 6 or more)\nopen: "
         "Operation not permitted\npairgap: grant cap_net_raw (setcap cap_net_raw+ep " +
                 program_path() + ") or widen net.ipv4.ping_group_range to include group 65534\n",
         0,
         "65534"}, // nobody, nogroup
        {"no raw ICMPv6 socket without the right",
         {"::1", "-n", "2"},
         255,
         text::none,
         text::exact,
         "pairgap: -n 2 gives no report: a report needs 3 samples, one a pair (-n 6 or more)\nopen: "
         "Operation not permitted\npairgap: grant cap_net_raw (setcap cap_net_raw+ep " +
                 program_path() + ") or widen net.ipv4.ping_group_range to include group 65534\n",
         0,
         "65534"},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const usage_case& c, std::ostream* os) {
    *os << c.why;
}

// Carries the row to the test and holds no state of its own.
class usage_table : public ::testing::TestWithParam<usage_case> {};

// Starts the program with the row's arguments, waits for it to end, then checks status, streams
// and request count. The checks after the time-out do not stop at the first failure, so one run
// shows everything that differs.
TEST_P(usage_table, status_and_exact_texts) {
    const usage_case& c = GetParam();
    SCOPED_TRACE(c.why);
    // Made anew for each case, so the request count starts from zero and holds this run only. It
    // must outlive the run, as the count is read from it at the end.
    vexa_test::netns ns;
    // Another user runs a copy it can reach.
    std::vector<std::string> argv{c.user.empty() ? std::string(VEXA_PAIRGAP)
                                                 : vexa_test::pairgap_for_anyone()};
    // The program's own path stays first; an empty string among the arguments is kept as an
    // argument, which the "empty argument" row relies on.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The 30 seconds are a guard against a hang, well above the 2-second time-out that the rows
    // with one request set.
    const vexa_test::result r = vexa_test::run(argv, 30, ns.name(), c.user);
    // Ends the case here, since the status and output of a run that was cut off say nothing about
    // the row.
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    // Turns a kind into the full text of a stream. Each return must have the type std::string,
    // since the lambda's return type is deduced; hence the explicit strings around the literals.
    const auto expected = [&c](text kind) {
        switch (kind) {
        case text::usage:
            return usage_text();
        case text::help:
            // The option part comes from the program's own table, so a new option needs no change
            // here. What is checked is that the usage comes first and that the help lands on the
            // right stream.
            return usage_text() + pairgap::options().help();
        case text::version:
            return std::string("pairgap 0.14.0 (vexa 0.14.0)\n");
        case text::exact:
            return c.err;
        case text::mended_usage:
            return c.err + usage_text();
        case text::mended_help:
            return c.err + usage_text() + pairgap::options().help();
        // Leaves the switch for the empty string below. With no default label, a compiler can warn
        // when a new kind is not handled here.
        case text::none:
            break;
        }
        return std::string();
    };
    EXPECT_EQ(r.out, expected(c.out_kind));
    // Notes, errors and usage share this stream, so one unexpected extra line fails the case.
    EXPECT_EQ(r.err, expected(c.err_kind));
    // Counted after the program has ended, when it can send no more. The rows with -n 1 expect
    // exactly 1, over IPv4 and IPv6 alike.
    EXPECT_EQ(out_echos(ns), c.echos);
}

// Makes one test of each row, so a new row in the table needs nothing more to be run.
INSTANTIATE_TEST_SUITE_P(command_lines, usage_table, ::testing::ValuesIn(usage_cases),
                         vexa_test::case_name<usage_case>);

} // namespace

// ctest label: root
// The command lines that ratefetch refuses: each gives one line on standard error, nothing on
// standard output, status 255 (-1), and no request reaches the server that waits on port 80.
// Asked for help, it prints its usage line on standard output instead, status 0.

#include "ratefetch/command_line.hpp"

#include "support/case_name.hpp"
#include "support/http_peer.hpp"
#include "support/process.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the built program inside a network namespace made for each run and compares status,
// standard output and standard error with literal expectations. A refusal row supplies the
// arguments and the exact error text; the parameterised test starts a server if the row wants one,
// runs the program, and then asks the server how many connections it accepted. The help and
// version tests follow the same path with their own loops, but expect status 0 and text on
// standard output. The server has to be up before the program starts and is asked only after a
// short wait, or a count of 0 would prove nothing.
struct refusal {
    const char* why;
    std::vector<std::string> args;
    std::string err;
    bool listening = true; // a server on 127.0.0.1:80 that would see any connection
};

// gtest finds this overload through the argument's namespace, so a failing row is printed as its
// description instead of a dump of the struct's bytes.
void PrintTo(const refusal& r, std::ostream* os) {
    *os << r.why;
}

// Used in two ways: as the whole error text of the rows that lack a usable URL, and as the first
// line of the help output. It has to stay above the table, whose rows copy it while the file's
// globals are initialised in order of definition.
const std::string usage = "usage ratefetch URL [-i interval]\n";

const refusal refusals[] = {
        {"no arguments", {}, usage},
        {"only options", {"-i", "1"}, usage},
        // A URL after an option is a value to the parse: the line says how it would run.
        {"the URL after an option is its value",
         {"-i", "1", "http://127.0.0.1/y"},
         "ratefetch: the URL comes first: ratefetch http://127.0.0.1/y -i 1\n" + usage},
        {"the URL among options, the others kept in order, quoted as a shell takes them back",
         {"-H", "Host: a", "http://127.0.0.1/y?a=1&b=2", "-f"},
         "ratefetch: the URL comes first: ratefetch 'http://127.0.0.1/y?a=1&b=2' -H 'Host: a' -f\n" + usage},
        {"a word without a scheme is no URL", {"-i", "1", "127.0.0.1/y"}, usage},
        {"a lone minus cannot be parsed", {"http://127.0.0.1/x", "-"}, usage},
        {"an empty argument cannot be parsed", {"http://127.0.0.1/x", ""}, usage},
        {"another scheme", {"ftp://127.0.0.1/x"}, "ratefetch: invalid URL: ftp://127.0.0.1/x\n"},
        {"no scheme",
         {"127.0.0.1/x"},
         "ratefetch: invalid URL: 127.0.0.1/x\nratefetch: did you mean http://127.0.0.1/x?\n"},
        {"no scheme and no path",
         {"localhost"},
         "ratefetch: invalid URL: localhost\nratefetch: did you mean http://localhost/?\n"},
        {"credentials, refused before any look-up",
         {"http://user:secret@127.0.0.1/x"},
         "ratefetch: credentials in a URL (user:password@) are refused; nothing was sent\n"},
        {"a user name alone",
         {"https://user@127.0.0.1/x"},
         "ratefetch: credentials in a URL (user:password@) are refused; nothing was sent\n"},
        {"the input ends inside the scheme", {"http:/"}, "ratefetch: invalid URL: http:/\n"},
        {"nothing after the scheme", {"http://"}, "ratefetch: invalid URL: http://\n"},
        {"an empty host", {"http:///x"}, "ratefetch: invalid URL: http:///x\n"},
        {"an interval that is no number",
         {"http://127.0.0.1/x", "-i", "abc"},
         "ratefetch: invalid value for -i: abc\n"},
        {"the long name",
         {"http://127.0.0.1/x", "--interval", "zz"},
         "ratefetch: invalid value for --interval: zz\n"},
        {"the bad one of two",
         {"http://127.0.0.1/x", "-i", "5", "--interval", "x1"},
         "ratefetch: invalid value for --interval: x1\n"},
        {"a negative interval", {"http://127.0.0.1/x", "-i", "-5"}, "ratefetch: invalid value for -i: -5\n"},
        // -P takes 1 to 16 whole streams.
        {"no stream", {"http://127.0.0.1/x", "-P", "0"}, "ratefetch: invalid value for -P: 0\n"},
        {"more streams than 16", {"http://127.0.0.1/x", "-P", "17"}, "ratefetch: invalid value for -P: 17\n"},
        {"a part of a stream",
         {"http://127.0.0.1/x", "--parallel", "1.5"},
         "ratefetch: invalid value for --parallel: 1.5\n"},
        {"a negative long interval",
         {"http://127.0.0.1/x", "--interval", "-0.5"},
         "ratefetch: invalid value for --interval: -0.5\n"},
        {"the first interval wins, also when negative",
         {"http://127.0.0.1/x", "-i", "-1", "-i", "1"},
         "ratefetch: invalid value for -i: -1\n"},
        {"the long name's value wins",
         {"http://127.0.0.1/x", "-i", "1", "--interval", "-2"},
         "ratefetch: invalid value for --interval: -2\n"},
        {"a time limit that is no number",
         {"http://127.0.0.1/x", "-m", "abc"},
         "ratefetch: invalid value for -m: abc\n"},
        {"a zero time limit", {"http://127.0.0.1/x", "-m", "0"}, "ratefetch: invalid value for -m: 0\n"},
        {"a negative time limit",
         {"http://127.0.0.1/x", "--max-time", "-1"},
         "ratefetch: invalid value for --max-time: -1\n"},
        {"a zero connect time-out",
         {"http://127.0.0.1/x", "--connect-timeout", "0"},
         "ratefetch: invalid value for --connect-timeout: 0\n"},
        {"a negative connect time-out",
         {"http://127.0.0.1/x", "--connect-timeout", "-0.5"},
         "ratefetch: invalid value for --connect-timeout: -0.5\n"},
        // Values are read whole: only the option's unit may follow the number.
        {"trailing text", {"http://127.0.0.1/x", "-i", "1x"}, "ratefetch: invalid value for -i: 1x\n"},
        {"hexadecimal", {"http://127.0.0.1/x", "-m", "0x10"}, "ratefetch: invalid value for -m: 0x10\n"},
        {"beyond the longest wait",
         {"http://127.0.0.1/x", "-m", "2e9"},
         "ratefetch: invalid value for -m: 2e9\n"},
        {"a connect time-out that is no number",
         {"http://127.0.0.1/x", "--connect-timeout", "soon"},
         "ratefetch: invalid value for --connect-timeout: soon\n"},
        {"a port in the host text is looked up as a name",
         {"http://example:8080/x"},
         "example:8080: Non-existent address or service\nratefetch: a port in the URL is not supported: "
         "ratefetch connects to port 80 (443 for https://)\n"},
        // No name server is reachable inside the namespace: the look-up cannot tell, and says so.
        {"a name no server could be asked about",
         {"http://host.invalid/x"},
         "host.invalid: Non-existent address or service\n"},
        {"a host with terminal escapes is refused, shown escaped",
         {"http://\x1b[31mred.invalid/x"},
         "ratefetch: invalid URL: http://\\x1b[31mred.invalid/x\n"},
        {"nobody listens", {"http://127.0.0.1/x"}, "connect: Connection refused\n", false},
        // An IPv6 address goes in brackets, and only an IPv6 address does.
        {"an IPv6 address without brackets",
         {"http://::1/x"},
         "ratefetch: invalid URL: http://::1/x\nratefetch: an IPv6 address goes in brackets: "
         "http://[::1]/x\n"},
        {"brackets round an IPv4 address",
         {"http://[127.0.0.1]/x"},
         "ratefetch: invalid URL: http://[127.0.0.1]/x\n"},
        {"brackets round a name", {"http://[localhost]/x"}, "ratefetch: invalid URL: http://[localhost]/x\n"},
        {"empty brackets", {"http://[]/x"}, "ratefetch: invalid URL: http://[]/x\n"},
        // Nothing typed may add a line to the request or split its first: quoted with escapes.
        {"a header line in the URL",
         {"http://127.0.0.1/a\r\nX-Evil: 1"},
         "ratefetch: invalid URL: http://127.0.0.1/a\\r\\nX-Evil: 1\n"},
        {"a line feed in the host",
         {"http://127.0.0.1\n/a"},
         "ratefetch: invalid URL: http://127.0.0.1\\n/a\n"},
        {"an escape sequence",
         {"http://127.0.0.1/\x1b[2J"},
         "ratefetch: invalid URL: http://127.0.0.1/\\x1b[2J\n"},
        {"a delete byte", {"http://127.0.0.1/a\x7f"}, "ratefetch: invalid URL: http://127.0.0.1/a\\x7f\n"},
        {"a tab", {"http://127.0.0.1/a\tb"}, "ratefetch: invalid URL: http://127.0.0.1/a\\tb\n"},
        {"a blank in the path", {"http://127.0.0.1/a b"}, "ratefetch: invalid URL: http://127.0.0.1/a b\n"},
        {"a header with a line of its own",
         {"http://127.0.0.1/x", "-H", "A: b\r\nX-Evil: 1"},
         "ratefetch: invalid header: A: b\\r\\nX-Evil: 1\n"},
        {"a header with a bare line feed",
         {"http://127.0.0.1/x", "-H", "A: b\n"},
         "ratefetch: invalid header: A: b\\n\n"},
        {"a header without a name",
         {"http://127.0.0.1/x", "--header", ": b"},
         "ratefetch: invalid header: : b\n"},
        {"a header without a colon",
         {"http://127.0.0.1/x", "-H", "Host"},
         "ratefetch: invalid header: Host\n"},
        {"a blank in a header's name",
         {"http://127.0.0.1/x", "-H", "A b: c"},
         "ratefetch: invalid header: A b: c\n"},
        {"a link-local address without its zone",
         {"http://[fe80::1]/x"},
         "ratefetch: fe80::1 is link-local: name its link with a zone, as in http://[fe80::1%25eth0]/\n"},
        {"a zone that names no interface",
         {"http://[fe80::1%25nosuch0]/x"},
         "ratefetch: invalid URL: http://[fe80::1%25nosuch0]/x\n"},
        {"a port after the brackets is looked up as a name",
         {"http://[::1]:80/x"},
         "[::1]:80: Non-existent address or service\nratefetch: a port in the URL is not supported: "
         "ratefetch connects to port 80 (443 for https://)\n"},
        {"-4 with an IPv6 address", {"http://[::1]/x", "-4"}, "::1: Non-existent address or service\n"},
        {"-6 with an IPv4 address",
         {"http://127.0.0.1/x", "-6"},
         "127.0.0.1: Non-existent address or service\n"},
        // Above 0, a line each millisecond at most: a shorter interval floods the output.
        {"an interval of 1e-300",
         {"http://127.0.0.1/x", "-i", "1e-300"},
         "ratefetch: invalid value for -i: 1e-300 (the least interval is 0.001 s; 0: none)\n"},
        {"an interval just under a millisecond",
         {"http://127.0.0.1/x", "--interval", "0.00099s"},
         "ratefetch: invalid value for --interval: 0.00099s (the least interval is 0.001 s; 0: none)\n"},
        // A negative interval is a value, not also the flags -4 and -6.
        {"the least int as an interval",
         {"http://127.0.0.1/x", "-i", "-2147483648"},
         "ratefetch: invalid value for -i: -2147483648\n"},
        {"-4 and -6 together",
         {"http://127.0.0.1/x", "-4", "-6"},
         "ratefetch: -4 and -6 exclude each other\n"},
        {"nobody listens on ::1", {"http://[::1]/x"}, "connect: Connection refused\n", false},
};

// Carries no state of its own: a row's namespace and server are locals of the test body, so
// nothing passes from one row to the next.
class refused : public testing::TestWithParam<refusal> {};

TEST_P(refused, with_one_line_and_status_255) {
    const refusal& row = GetParam();
    // Declared before the peer, so it is destroyed after it, and the server never outlives the
    // namespace it was started in.
    vexa_test::netns ns;
    // A pointer because some rows need port 80 without a listener: it then stays null, and the
    // connection is refused by the kernel.
    std::unique_ptr<vexa_test::http_peer> peer;
    // The empty braces give a default script; what the server would answer does not matter, only
    // whether anyone connects.
    if (row.listening) peer.reset(new vexa_test::http_peer(ns.name(), {}));
    std::vector<std::string> argv{VEXA_RATEFETCH};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // No resolver is reachable inside the namespace, so a look-up fails at once.
    const auto r = vexa_test::run(argv, 20, ns.name());
    EXPECT_FALSE(r.timed_out);
    // An exit status keeps only the low eight bits, so -1 arrives here as 255.
    EXPECT_EQ(r.status, 255);
    // Compared whole, final newline included, so an additional warning line fails the row just as
    // a wrong message does.
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
    // A connection made would be accepted within one poll round of the peer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Rows without a listener have nothing to count; their proof that a connection was tried is
    // the "Connection refused" text.
    if (peer) {
        EXPECT_EQ(peer->accepted(), 0);
    }
}

// Help is asked for, not refused: the usage line and every option on standard output, status 0,
// no connection.
TEST(help, prints_the_usage_on_standard_output) {
    // Both spellings, alone and after a URL, and mixed with arguments that would be refused
    // without the help option, such as the https one.
    const std::vector<std::string> asks[] = {
            {"-h"},
            {"--help"},
            {"http://127.0.0.1/x", "-h"},
            {"http://127.0.0.1/x", "--help", "-i", "1"},
            // The URL is then the option's value; help still wins.
            {"-h", "http://127.0.0.1/x"},
            // Help comes before the URL is looked at.
            {"https://127.0.0.1/x", "-h"},
    };
    for (const auto& args : asks) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : std::string()));
        vexa_test::netns ns;
        // A listener in every round, unlike in the refusals, so that the count below always has
        // something to catch.
        vexa_test::http_peer peer(ns.name(), {});
        std::vector<std::string> argv{VEXA_RATEFETCH};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = vexa_test::run(argv, 20, ns.name());
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        // The option list is taken from the program's own options() rather than copied, so a new
        // option needs no edit here; only the usage line is held to fixed wording.
        EXPECT_EQ(r.out, usage + ratefetch::options().help());
        EXPECT_EQ(r.err, "");
        // The peer may accept a connection slightly after the program has ended, so the count is
        // read only after this pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(peer.accepted(), 0);
    }
}

// The version also without a URL, on standard output, status 0, no connection.
TEST(version, is_the_program_s_and_the_library_s) {
    // Each spelling gets a new namespace and server, so a connection made by one could not be
    // counted against the other.
    for (const char* ask : {"-V", "--version"}) {
        SCOPED_TRACE(ask);
        vexa_test::netns ns;
        vexa_test::http_peer peer(ns.name(), {});
        const auto r = vexa_test::run({VEXA_RATEFETCH, ask}, 20, ns.name());
        EXPECT_EQ(r.status, 0);
        // Program and library versions are both written out, so a change of either number has to
        // be made here too.
        EXPECT_EQ(r.out, "ratefetch 0.14.0 (vexa 0.14.0)\n");
        EXPECT_EQ(r.err, "");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(peer.accepted(), 0);
    }
}

// Without this line the refusal test would have no rows to run. ValuesIn makes one test per row,
// and the last argument supplies its name; gtest wants those names unique within the suite and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ratefetch, refused, testing::ValuesIn(refusals), vexa_test::case_name<refusal>);

} // namespace

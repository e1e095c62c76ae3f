// ctest label: root
// ratefetch over https:// against a real nginx in a namespace of its own: a test CA made here,
// two names on one address with a certificate each (the server picks by the name we send), the
// count being the decrypted answer, and each way verification or the handshake fails as one line
// with curl's status under -f.

#include "support/json_lines.hpp"
#include "support/process.hpp"
#include "support/rate_lines.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using vexa_test::temp_dir;

constexpr std::size_t body_size = 1234567;

// Whether something listens on each of the ports, "ADDRESS/PORT" (bash's /dev/tcp).
bool listening(const vexa_test::netns& ns, const std::vector<std::string>& ends) {
    std::string probe = "true";
    int fd = 3;
    for (const std::string& end : ends) probe += " && exec " + std::to_string(fd++) + "<>/dev/tcp/" + end;
    return vexa_test::sh("ip netns exec " + ns.name() + " bash -c '" + probe + "' 2>/dev/null") == 0;
}

// nginx on 443 of every address with rf.test (the default) and other.test; on 127.0.0.2 a server
// of TLS 1.2 alone that answers 421 to a request without a Host line; on 127.0.0.3 port 443
// without TLS. The names in the namespace's own /etc/hosts.
class tls_server : public testing::Test {
protected:
    void SetUp() override {
        const std::string& dir = scratch.path();
        ASSERT_EQ(vexa_test::sh("mkdir -p '" + dir + "/www' '" + dir + "/conf.d' && truncate -s " +
                                std::to_string(body_size) + " '" + dir + "/www/file.bin'"),
                  0);
        vexa_test::netns_setup({"tls", dir, "rf.test", "other.test"});
        std::ofstream(dir + "/conf.d/extra.conf")
                << "server { listen 127.0.0.2:443 ssl; ssl_protocols TLSv1.2; ssl_certificate " << dir
                << "/tls/rf.test.pem; ssl_certificate_key " << dir << "/tls/rf.test.key; root " << dir
                << "/www; if ($http_host != \"127.0.0.2\") { return 421; } "
                << "location = /down { return 301 http://127.0.0.5/file.bin; } }\n"
                << "server { listen 127.0.0.3:443; root " << dir
                << "/www; }\n"
                // Redirects: to https://, a loop, a chain of ten and an endless one.
                << "server { listen 127.0.0.5:80; root " << dir << "/www;\n"
                << "  location = /a { return 302 https://rf.test/file.bin; }\n"
                << "  location = /loop { return 301 /loop; }\n"
                << "  location ~ \"^/c(x{0,8})$\" { return 302 /c$1x; }\n"
                << "  location = /cxxxxxxxxx { return 308 /file.bin; }\n"
                << "  location ~ ^/h(x*)$ { return 307 /h$1x; } }\n";
        std::ofstream("/etc/netns/" + ns.name() + "/hosts")
                << "127.0.0.1 localhost rf.test other.test wrong.test\n::1 localhost6\n";
        nginx.reset(new vexa_test::child(vexa_test::netns_command({"nginx", ns.name(), dir})));
        // Ready once plain HTTP answers; bounded.
        for (int round = 0; round < 100; ++round) {
            if (listening(ns, {"127.0.0.1/443", "127.0.0.2/443", "127.0.0.5/80"})) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The answer as plain HTTP/1.0 gives it: nginx's head is the same over TLS.
        const auto plain =
                vexa_test::run({VEXA_RATEFETCH, "http://127.0.0.1/file.bin", "--json"}, 30, ns.name());
        const auto events = vexa_test::parse_json_lines(plain.out);
        ASSERT_TRUE(events.parsed && events.events.size() == 2) << plain.out << plain.err;
        answer_bytes = events.events[1].integer("bytes");
        ASSERT_GT(answer_bytes, static_cast<long long>(body_size));
    }

    void TearDown() override {
        if (!nginx) return;
        nginx->signal(SIGTERM);
        nginx->wait(10);
    }

    std::string ca() const { return scratch.path() + "/tls/ca.pem"; }

    vexa_test::netns ns;
    temp_dir scratch{"ratefetch-tls"};
    std::unique_ptr<vexa_test::child> nginx;
    long long answer_bytes = 0;
};

struct fetch_case {
    const char* why;
    std::string url;
    bool trust_test_ca;
    std::vector<std::string> more;
    std::string address; // of the JSON events
    std::string version;
    bool looked_up; // a name, not an address
};

TEST_F(tls_server, the_decrypted_answer_counted_as_over_http) {
    const fetch_case cases[] = {
            {"a name with its certificate",
             "https://rf.test/file.bin",
             true,
             {},
             "127.0.0.1",
             "TLSv1.3",
             true},
            {"the second name is told apart by the name sent (SNI)",
             "https://other.test/file.bin",
             true,
             {},
             "127.0.0.1",
             "TLSv1.3",
             true},
            {"IPv6 address checked as an address",
             "https://[::1]/file.bin",
             true,
             {},
             "::1",
             "TLSv1.3",
             false},
            {"TLS 1.2, and the Host line that this server wants",
             "https://127.0.0.2/file.bin",
             true,
             {},
             "127.0.0.2",
             "TLSv1.2",
             false},
            {"-k takes a certificate without the name",
             "https://wrong.test/file.bin",
             false,
             {"-k"},
             "127.0.0.1",
             "TLSv1.3",
             true},
            {"scheme in capitals", "HTTPS://rf.test/file.bin", true, {}, "127.0.0.1", "TLSv1.3", true},
    };
    for (const fetch_case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> argv{VEXA_RATEFETCH, c.url, "--json", "-f"};
        if (c.trust_test_ca) argv.insert(argv.end(), {"--cacert", ca()});
        argv.insert(argv.end(), c.more.begin(), c.more.end());
        const auto r = vexa_test::run(argv, 60, ns.name());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto lines = vexa_test::parse_json_lines(r.out);
        ASSERT_TRUE(lines.parsed && lines.events.size() == 2) << r.out;
        const auto& establish = lines.events[0];
        const auto& close = lines.events[1];
        EXPECT_EQ(establish.text("address"), c.address);
        EXPECT_EQ(establish.integer("port"), 443);
        EXPECT_EQ(establish.text("tls_version"), c.version);
        EXPECT_EQ(establish.type("tls_cipher"), "str");
        EXPECT_EQ(establish.type("tls_seconds"), "float");
        EXPECT_EQ(close.integer("bytes"), answer_bytes);
        EXPECT_EQ(close.integer("body_bytes"), static_cast<long long>(body_size));
        EXPECT_EQ(close.integer("http_status"), 200);
        EXPECT_EQ(close.at("complete").text, "true");
        EXPECT_EQ(close.type("lookup_seconds"), c.looked_up ? "float" : "null");
        EXPECT_EQ(close.type("tls_seconds"), "float");
    }
    // The lines name the port; the volume is the decrypted answer's.
    const auto r =
            vexa_test::run({VEXA_RATEFETCH, "https://rf.test/file.bin", "--cacert", ca()}, 60, ns.name());
    const auto lines = vexa_test::lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
    EXPECT_EQ(lines[0], "127.0.0.1:443 establish");
    const auto end = vexa_test::parse_close(lines[1], "127.0.0.1:443");
    ASSERT_TRUE(end.matched) << lines[1];
    EXPECT_EQ(end.mbytes, vexa_test::mbytes_text(static_cast<unsigned long long>(answer_bytes)));
}

// libssl is loaded by an https:// URL alone: an http:// run maps none of it.
TEST_F(tls_server, only_https_loads_the_tls_library) {
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "https://" : "http://");
        const auto r = vexa_test::run({"env", "LD_DEBUG=files", VEXA_RATEFETCH,
                                       secure ? "https://127.0.0.1/file.bin" : "http://127.0.0.1/file.bin",
                                       "--cacert", ca()},
                                      60, ns.name());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.find("libssl.so.3") != std::string::npos, secure) << r.err.substr(0, 2000);
        EXPECT_EQ(r.err.find("libcrypto.so.3") != std::string::npos, secure);
    }
}

// A TLS server that ends its answer with close_notify and then waits for ours before it closes
// (openssl s_server -WWW): the end came in the same read as the last bytes, and no wait on the
// socket would ever see it. The run ends at once, the answer counted whole.
TEST_F(tls_server, a_close_notify_ends_the_answer_without_the_servers_close) {
    vexa_test::netns other;
    std::ofstream("/etc/netns/" + other.name() + "/hosts") << "127.0.0.1 localhost rf.test\n";
    const std::string& dir = scratch.path();
    vexa_test::child server({"sh", "-c",
                             "cd '" + dir + "/www' && exec openssl s_server -quiet -WWW -accept 443 -cert '" +
                                     dir + "/tls/rf.test.pem' -key '" + dir + "/tls/rf.test.key'"},
                            other.name());
    for (int round = 0; round < 100 && !listening(other, {"127.0.0.1/443"}); ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Big enough for the receive mark to grow: a mark above the close_notify's 24 bytes would hide
    // it, as no FIN follows.
    constexpr std::size_t big = 30000000;
    ASSERT_EQ(vexa_test::sh("truncate -s " + std::to_string(big) + " '" + dir + "/www/big.bin'"), 0);
    vexa_test::child run({VEXA_RATEFETCH, "https://rf.test/big.bin", "--cacert", ca(), "--json"},
                         other.name());
    const auto& r = run.wait(20);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(run.elapsed(), 10.0);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto events = vexa_test::parse_json_lines(r.out);
    ASSERT_TRUE(events.parsed && events.events.size() == 2) << r.out;
    EXPECT_EQ(events.events[1].text("end"), "closed");
    EXPECT_EQ(events.events[1].integer("http_status"), 200);
    EXPECT_EQ(events.events[1].integer("body_bytes"), static_cast<long long>(big));
    server.signal(SIGTERM);
    server.wait(10);
}

struct refusal_case {
    const char* why;
    std::vector<std::string> args;
    int status; // with -f; 255 without
    std::string err;
};

TEST_F(tls_server, a_failed_verification_or_handshake_is_one_line_and_curls_status) {
    const refusal_case cases[] = {
            {"an issuer the system does not trust",
             {"https://rf.test/file.bin"},
             60,
             "ratefetch: certificate of rf.test: unable to get local issuer certificate\n"},
            {"a name the certificate does not carry",
             {"https://wrong.test/file.bin", "--cacert", ca()},
             60,
             "ratefetch: certificate of wrong.test: hostname mismatch\n"},
            {"an address the certificate does not carry",
             {"https://127.0.0.4/file.bin", "--cacert", ca()},
             60,
             "ratefetch: certificate of 127.0.0.4: IP address mismatch\n"},
            {"a server that speaks no TLS",
             {"https://127.0.0.3/file.bin", "--cacert", ca()},
             35,
             "ratefetch: TLS handshake with 127.0.0.3: wrong version number\n"},
            {"a CA file that is not there",
             {"https://rf.test/file.bin", "--cacert", scratch.path() + "/none.pem"},
             77,
             "ratefetch: certificates of " + scratch.path() + "/none.pem: cannot be read\n"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.why);
        for (const bool fail : {true, false}) {
            std::vector<std::string> argv{VEXA_RATEFETCH};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            if (fail) argv.emplace_back("-f");
            const auto r = vexa_test::run(argv, 60, ns.name());
            EXPECT_EQ(r.status, fail ? c.status : 255);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
        }
    }
}

struct redirect_case {
    const char* why;
    std::vector<std::string> args;
    int status;
    std::string err;  // all of standard error, or its first lines where timing follows (-v)
    std::string peer; // of the lines, empty where there are none
    bool file;        // the final answer is file.bin's
};

// -L: the lines, the volume and the status are the final answer's; the hops say nothing unless
// -v asks, except a step down from https:// to http://.
TEST_F(tls_server, redirects_followed_with_the_lines_of_the_last_answer) {
    const redirect_case cases[] = {
            {"to https://, each hop a line with -v",
             {"http://127.0.0.5/a", "-L", "-v", "--cacert", ca()},
             0,
             "ratefetch: 302 Moved Temporarily, to https://rf.test/file.bin\nratefetch: look-up ",
             "127.0.0.1:443",
             true},
            {"from https:// to http:// is said",
             {"https://127.0.0.2/down", "-L", "--cacert", ca()},
             0,
             "ratefetch: redirected from https:// to http://: the rest is not encrypted\n",
             "127.0.0.5:80",
             true},
            {"ten redirects are followed", {"http://127.0.0.5/c", "-L"}, 0, "", "127.0.0.5:80", true},
            {"an eleventh is not",
             {"http://127.0.0.5/h", "-L", "-f"},
             47,
             "ratefetch: more than 10 redirects\n",
             "",
             false},
            {"a loop",
             {"http://127.0.0.5/loop", "-L", "-f"},
             47,
             "ratefetch: redirect loop at http://127.0.0.5/loop\n",
             "",
             false},
            {"a loop without -f",
             {"http://127.0.0.5/loop", "-L"},
             255,
             "ratefetch: redirect loop at http://127.0.0.5/loop\n",
             "",
             false},
            {"without -L the redirect is the answer",
             {"http://127.0.0.5/a", "-f"},
             0,
             "ratefetch: server answered 302 Moved Temporarily, Location: https://rf.test/file.bin\n",
             "127.0.0.5:80",
             false},
    };
    for (const redirect_case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> argv{VEXA_RATEFETCH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = vexa_test::run(argv, 60, ns.name());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        if (c.peer.empty()) {
            EXPECT_EQ(r.out, "");
            continue;
        }
        const auto lines = vexa_test::lines_of(r.out);
        // -v adds what limited the rate after the close line.
        const bool verbose = std::find(c.args.begin(), c.args.end(), "-v") != c.args.end();
        ASSERT_EQ(lines.size(), verbose ? 3u : 2u) << r.out;
        EXPECT_EQ(lines[0], c.peer + " establish");
        const auto end = vexa_test::parse_close(lines[1], c.peer);
        ASSERT_TRUE(end.matched) << lines[1];
        // nginx's head for the file is as long over either scheme.
        if (c.file) {
            EXPECT_EQ(end.mbytes, vexa_test::mbytes_text(static_cast<unsigned long long>(answer_bytes)));
        }
    }
    // The JSON holds the final answer alone.
    const auto r = vexa_test::run({VEXA_RATEFETCH, "http://127.0.0.5/c", "-L", "--json"}, 60, ns.name());
    const auto events = vexa_test::parse_json_lines(r.out);
    ASSERT_TRUE(events.parsed && events.events.size() == 2) << r.out;
    EXPECT_EQ(events.events[1].integer("http_status"), 200);
    EXPECT_EQ(events.events[1].integer("body_bytes"), static_cast<long long>(body_size));
}

} // namespace

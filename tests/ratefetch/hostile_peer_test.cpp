// ctest label: root
// ratefetch against peers that misbehave, each on 127.0.0.1:80 in a namespace of its own: endless
// data, silence ended by a signal, a trickle, no header, urgent data, a close before the request
// was read, a reset while it was sent. It never crashes, never hangs past a signal, and its close
// line always shows what the peer sent. (A reset mid-stream and a close at once are in download_test.cpp.)

#include "support/case_name.hpp"
#include "support/http_peer.hpp"
#include "support/inside_netns.hpp"
#include "support/json_lines.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/rate_lines.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <linux/sockios.h>
#include <ostream>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

namespace {

using vexa_test::seconds_since;
using clock_type = std::chrono::steady_clock;

const std::string establish = "127.0.0.1:80 establish";

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A peer on 127.0.0.1:80 that serves its first connection with a function of the test, on a
// thread of its own; stop is set when the test is done with it.
class peer {
public:
    using play_type = std::function<void(int connection, const std::atomic<bool>& stop)>;

    // receive_buffer > 0: the accepted connection's SO_RCVBUF, inherited from the listener.
    peer(const vexa_test::netns& ns, play_type play, int receive_buffer = 0) : play_(std::move(play)) {
        listener_ = vexa_test::in_netns(ns.name(), [receive_buffer] {
            int port = 0;
            const int s = vexa_test::loopback_tcp(80, true, port, 8);
            if (s >= 0 && receive_buffer > 0)
                setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
            return s;
        });
        if (listener_ < 0) throw std::runtime_error("cannot listen on 127.0.0.1:80 in " + ns.name());
        server_ = std::thread([this] { serve(); });
    }
    peer(const peer&) = delete;
    peer& operator=(const peer&) = delete;
    ~peer() {
        stop_ = true;
        server_.join();
        close(listener_);
    }

    // The accepted connection while it is served, else -1.
    int connection() const { return connection_; }

    // Waits (bounded) until the connection has been served.
    bool wait_done(double timeout) const {
        const auto start = clock_type::now();
        while (!done_ && seconds_since(start) < timeout) sleep_ms(5);
        return done_;
    }

private:
    void serve() {
        for (int round = 0; round < 2400 && !stop_; ++round) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            vexa_test::bound_io(c, 10);
            connection_ = c;
            play_(c, stop_);
            connection_ = -1;
            close(c);
            done_ = true;
            return;
        }
    }

    play_type play_;
    int listener_ = -1;
    std::thread server_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<int> connection_{-1};
};

// Reads until the request's empty line, the client's end or the time bound.
void read_request(int c) {
    std::string got;
    char buf[4096];
    for (int round = 0; round < 1000 && got.find("\r\n\r\n") == std::string::npos; ++round) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// Sends all of it, or gives up when the client is gone; bytes taken by the kernel.
std::uint64_t send_all(int c, const char* data, std::size_t n) {
    std::uint64_t sent = 0;
    for (int round = 0; round < 100000 && sent < n; ++round) {
        const ssize_t k = send(c, data + sent, n - sent, MSG_NOSIGNAL);
        if (k > 0)
            sent += static_cast<std::uint64_t>(k);
        else if (k < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        else
            break;
    }
    return sent;
}

// An orderly end: our FIN, then whatever the client still sends until it closes (bounded).
void finish(int c) {
    shutdown(c, SHUT_WR);
    char buf[4096];
    for (int round = 0; round < 1000 && recv(c, buf, sizeof buf, 0) > 0; ++round) {}
}

// Three decimals of millions of bytes: a volume is exact when one byte less prints otherwise.
::testing::AssertionResult volume_shows_every_byte(std::uint64_t bytes) {
    if (bytes > 0 && vexa_test::mbytes_text(bytes) != vexa_test::mbytes_text(bytes - 1))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << bytes << " and one byte less both print " << vexa_test::mbytes_text(bytes);
}

// Establish line first, close line last with this volume, only throughput lines between; status 0.
void expect_run(const vexa_test::result& r, std::uint64_t bytes) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = vexa_test::lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines.front(), establish);
    for (std::size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(vexa_test::parse_throughput(lines[i]).matched) << lines[i];
    const auto c = vexa_test::parse_close(lines.back());
    ASSERT_TRUE(c.matched) << lines.back();
    EXPECT_EQ(c.mbytes, vexa_test::mbytes_text(bytes)) << r.out;
}

std::vector<std::string> ratefetch(const std::vector<std::string>& options) {
    std::vector<std::string> argv{VEXA_RATEFETCH, "http://127.0.0.1/hostile"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

// Peak resident set of a running process, kB; -1 if it is gone.
long peak_rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Bytes sent on c that the peer's kernel has not yet seen acknowledged.
long unacknowledged(int c) {
    int n = 0;
    return c >= 0 && ioctl(c, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Endless data, paced by the test: the peer sends up to `allowed` bytes and then waits, so that
// the test can read ratefetch's peak memory at set volumes; a receive of up to a million bytes
// must not mean memory that grows with the volume.
TEST(hostile_peer, endless_data_leaves_peak_memory_where_100_mb_left_it) {
    constexpr std::uint64_t first = 100000000ULL;  // 100 MB
    constexpr std::uint64_t last = 10000000000ULL; // 10 GB
    vexa_test::netns ns;
    std::atomic<std::uint64_t> allowed{first};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<bool> end{false};
    peer p(ns, [&](int c, const std::atomic<bool>& stop) {
        read_request(c);
        const std::vector<char> block(4 << 20, 'x');
        const auto start = clock_type::now();
        while (!stop && seconds_since(start) < 240) {
            const std::uint64_t want = allowed - sent;
            if (want == 0) {
                if (end) break;
                sleep_ms(1);
                continue;
            }
            const ssize_t n = send(c, block.data(), want < block.size() ? want : block.size(), MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<std::uint64_t>(n);
            else if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            else
                break;
        }
        finish(c);
    });
    vexa_test::child run(ratefetch({}), ns.name());

    // Sent, acknowledged by ratefetch's kernel, and given a moment to be received.
    const auto delivered = [&](std::uint64_t volume, double timeout) {
        const auto start = clock_type::now();
        while (seconds_since(start) < timeout) {
            if (sent == volume && unacknowledged(p.connection()) == 0) {
                sleep_ms(200);
                return true;
            }
            sleep_ms(10);
        }
        return false;
    };
    ASSERT_TRUE(delivered(first, 60)) << sent;
    const long at_first = peak_rss_kb(run.pid());
    const auto fast_start = clock_type::now();
    allowed = last;
    ASSERT_TRUE(delivered(last, 200)) << sent;
    const double seconds = seconds_since(fast_start);
    const long at_last = peak_rss_kb(run.pid());
    end = true;
    const vexa_test::result& r = run.wait(60);
    expect_run(r, last);

    ASSERT_GT(at_first, 0);
    ASSERT_GT(at_last, 0);
    EXPECT_LE(at_last, at_first + at_first / 10)
            << "peak RSS " << at_first << " kB after 100 MB, " << at_last << " kB after 10 GB";
    std::cout << "peak RSS " << at_first << " kB after 100 MB, " << at_last << " kB after 10 GB; "
              << (last - first) * 8 / 1e9 / seconds << " Gbit/s\n"
              << r.out;
}

// A peer that accepts, reads the request and then says nothing and never closes: a throughput
// line each second, until SIGINT ends the measurement with the close line. (Signals after data,
// bytes held under the receive low mark and SIGTERM are in stop_test.cpp.)
TEST(hostile_peer, silent_peer_gets_a_line_each_second_until_sigint) {
    vexa_test::netns ns;
    peer p(ns, [](int c, const std::atomic<bool>& stop) {
        read_request(c);
        for (int round = 0; round < 3000 && !stop; ++round) sleep_ms(10);
    });
    vexa_test::child run(ratefetch({"-i", "1"}), ns.name());
    ASSERT_TRUE(run.wait_for_lines(4, 10)) << run.out();
    run.signal(SIGINT);
    const auto signalled_at = clock_type::now();
    const vexa_test::result& r = run.wait(10);
    EXPECT_LT(seconds_since(signalled_at), 2.0);
    expect_run(r, 0);
    const auto lines = vexa_test::lines_of(r.out);
    ASSERT_GE(lines.size(), 5u) << r.out;
    EXPECT_LE(lines.size(), 6u) << r.out;
    double previous = 0;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const auto t = vexa_test::parse_throughput(lines[i]);
        ASSERT_TRUE(t.matched);
        EXPECT_EQ(t.mbps, "  0.000");
        const double at = std::strtod(t.seconds.c_str(), nullptr);
        EXPECT_GT(at - previous, 0.5);
        EXPECT_LT(at - previous, 2.0);
        previous = at;
    }
    EXPECT_EQ(vexa_test::parse_close(lines.back()).mbps, "0.000");
}

// One byte every 100 ms after a first burst: the burst is more than the million bytes that
// wake a receive, the trickle stays under it, and each byte must be in the close line.
TEST(hostile_peer, trickle_of_one_byte_every_100_ms_is_counted_exactly) {
    constexpr std::size_t burst = 1000481;
    constexpr int trickle = 20;
    ASSERT_TRUE(volume_shows_every_byte(burst + trickle));
    for (const auto& options : {std::vector<std::string>{}, std::vector<std::string>{"-i", "0.25"}}) {
        SCOPED_TRACE(options.size());
        vexa_test::netns ns;
        std::atomic<std::uint64_t> sent{0};
        peer p(ns, [&](int c, const std::atomic<bool>& stop) {
            read_request(c);
            const std::vector<char> data(burst, 'x');
            sent += send_all(c, data.data(), data.size());
            for (int i = 0; i < trickle && !stop; ++i) {
                sleep_ms(100);
                sent += send_all(c, "y", 1);
            }
            finish(c);
        });
        const vexa_test::result r = vexa_test::run(ratefetch(options), 30, ns.name());
        EXPECT_EQ(sent, burst + trickle);
        expect_run(r, burst + trickle);
        const std::size_t lines = vexa_test::lines_of(r.out).size();
        if (options.empty())
            EXPECT_EQ(lines, 2u) << r.out;
        else
            EXPECT_GE(lines, 8u) << r.out;
    }
}

std::string every_byte_value(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 256);
    return s;
}

struct content_case {
    const char* why;
    std::string body; // the whole response: no header unless the row says otherwise
};

void PrintTo(const content_case& c, std::ostream* os) {
    *os << c.why;
}

class content : public ::testing::TestWithParam<content_case> {};

// The response is never parsed: whatever its bytes say, every one of them is counted.
TEST_P(content, is_counted_byte_for_byte) {
    const content_case& row = GetParam();
    ASSERT_TRUE(volume_shows_every_byte(row.body.size()));
    vexa_test::netns ns;
    peer p(ns, [&row](int c, const std::atomic<bool>&) {
        read_request(c);
        send_all(c, row.body.data(), row.body.size());
        finish(c);
    });
    expect_run(vexa_test::run(ratefetch({}), 30, ns.name()), row.body.size());
}

const content_case contents[] = {
        {"raw bytes of every value, no status line", every_byte_value(2000500)},
        {"nothing but NUL bytes", std::string(1500, '\0')},
        {"nothing but empty lines",
         [] {
             std::string s;
             for (int i = 0; i < 375; ++i) s += "\r\n\r\n";
             return s;
         }()},
        // A header whose length is a lie: the count goes on to the close.
        {"a header that announces 10 bytes",
         [] {
             const std::string header = "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n";
             return header + std::string(3500 - header.size(), 'z');
         }()},
};

INSTANTIATE_TEST_SUITE_P(hostile_peer, content, ::testing::ValuesIn(contents),
                         vexa_test::case_name<content_case>);

// An answer that begins as HTTP and then cannot be read on: a head sent in blocks (the block
// `repeat` times), then the rest; the close follows.
struct unreadable_case {
    const char* why;
    std::string head;
    std::string block; // sent `repeat` times after the head
    int repeat;
    std::string rest;
    std::string line;         // on standard error
    std::uint64_t body_bytes; // what read right before the fault
};

void PrintTo(const unreadable_case& c, std::ostream* os) {
    *os << c.why;
}

class unreadable : public ::testing::TestWithParam<unreadable_case> {};

const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";

// Both are a body we did not get: the count goes on to the close, as ever, and one line names
// what could not be read; the close event says the answer came not whole, and -f gives curl's
// status for it (56).
TEST_P(unreadable, is_named_counted_and_not_complete) {
    const unreadable_case& row = GetParam();
    const std::uint64_t total =
            row.head.size() + row.block.size() * static_cast<std::uint64_t>(row.repeat) + row.rest.size();
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "lines");
        vexa_test::netns ns;
        peer p(ns, [&row](int c, const std::atomic<bool>& stop) {
            read_request(c);
            send_all(c, row.head.data(), row.head.size());
            for (int i = 0; i < row.repeat && !stop; ++i) send_all(c, row.block.data(), row.block.size());
            send_all(c, row.rest.data(), row.rest.size());
            finish(c);
        });
        const vexa_test::result r = vexa_test::run(
                ratefetch(json ? std::vector<std::string>{"-f", "--json"} : std::vector<std::string>{"-f"}),
                60, ns.name());
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 56);
        EXPECT_EQ(r.err, "ratefetch: " + row.line + "\n");
        if (!json) {
            const auto lines = vexa_test::lines_of(r.out);
            ASSERT_EQ(lines.size(), 2u) << r.out;
            EXPECT_EQ(lines.front(), establish);
            EXPECT_EQ(vexa_test::parse_close(lines.back()).mbytes, vexa_test::mbytes_text(total)) << r.out;
            continue;
        }
        const vexa_test::json_lines events = vexa_test::parse_json_lines(r.out);
        ASSERT_TRUE(events.parsed) << events.error << r.out;
        ASSERT_EQ(events.events.size(), 2u) << r.out;
        const vexa_test::json_event& close = events.events.back();
        EXPECT_EQ(close.at("complete").text, "false");
        EXPECT_EQ(close.integer("http_status"), 200);
        EXPECT_EQ(static_cast<std::uint64_t>(close.integer("bytes")), total);
        EXPECT_EQ(static_cast<std::uint64_t>(close.integer("body_bytes")), row.body_bytes);
    }
}

const unreadable_case unreadable_cases[] = {
        {"a chunk size beyond 64 bits", chunked_head, "", 0,
         "ffffffffffffffffffff\r\n" + std::string(100, 'x'),
         "body unreadable: 10 bytes, then a chunk size that is no size: ffffffffffffffffffff", 10},
        {"a chunk size that is no hex", chunked_head, "", 0, "zz\r\n" + std::string(100, 'x'),
         "body unreadable: 10 bytes, then a chunk size that is no size: zz", 10},
        {"a negative chunk size", chunked_head, "", 0, "-5\r\nhello\r\n0\r\n\r\n",
         "body unreadable: 10 bytes, then a chunk size that is no size: -5", 10},
        {"a terminal escape for a chunk size", chunked_head, "", 0, "\x1b[2J\r\n",
         "body unreadable: 10 bytes, then a chunk size that is no size: \\x1b[2J", 10},
        {"a chunk's data without its line end", chunked_head, "", 0, "3\r\nabcdef",
         "body unreadable: 16 bytes, then a chunk's data without its line end", 16},
        {"a head line of 200 kB", "HTTP/1.1 200 OK\r\nX: ", std::string(1000, 'a'), 200, "\r\n\r\nbody",
         "head unreadable: a line over 16384 bytes", 0},
        {"100 MB of head without its empty line", "HTTP/1.1 200 OK\r\n",
         [] {
             std::string lines;
             while (lines.size() < 1000000) lines += "X-Filler: " + std::string(88, 'f') + "\r\n";
             return lines;
         }(),
         100, "", "head unreadable: over 1048576 bytes of header lines without their end", 0},
};

INSTANTIATE_TEST_SUITE_P(hostile_peer, unreadable, ::testing::ValuesIn(unreadable_cases),
                         vexa_test::case_name<unreadable_case>);

// TCP urgent data is part of the stream the peer sent; out of band, the kernel keeps it apart.
TEST(hostile_peer, urgent_byte_is_counted_with_the_rest) {
    constexpr std::size_t before = 500000, after = 501499;
    ASSERT_TRUE(volume_shows_every_byte(before + 1 + after));
    vexa_test::netns ns;
    peer p(ns, [&](int c, const std::atomic<bool>&) {
        read_request(c);
        const std::vector<char> data(after, 'x');
        send_all(c, data.data(), before);
        send(c, "!", 1, MSG_OOB | MSG_NOSIGNAL);
        send_all(c, data.data(), after);
        finish(c);
    });
    expect_run(vexa_test::run(ratefetch({}), 30, ns.name()), before + 1 + after);
}

// A run whose request did not all go: the establish line, then the send's error and status -1
// (55 with -f), never a close line measuring an answer to a request the server never had.
void expect_send_failed(const vexa_test::result& r, int status) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.err.rfind("send: ", 0), 0u) << r.err;
    EXPECT_EQ(vexa_test::lines_of(r.err).size(), 1u) << r.err;
    EXPECT_EQ(vexa_test::lines_of(r.out), std::vector<std::string>{establish}) << r.out;
}

// The peer closes without reading the request, so its kernel answers with a reset. A request that
// went before the reset is measured as usual (the close line); one still being sent when the reset
// came is the send's error; a reset that lands before the connect's completion is read is the
// connect's (on a loaded host, about one run in ten): which of them a request meets is the race
// between the two kernels. Never a SIGPIPE (status 141).
TEST(hostile_peer, peer_that_closes_before_reading_the_request) {
    for (const std::size_t path : {std::size_t(1), std::size_t(120000)}) {
        SCOPED_TRACE(path);
        vexa_test::netns ns;
        peer p(
                ns,
                [](int c, const std::atomic<bool>&) {
                    const linger hard{1, 0};
                    setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                },
                2048);
        const vexa_test::result r =
                vexa_test::run({VEXA_RATEFETCH, "http://127.0.0.1/" + std::string(path, 'p')}, 30, ns.name());
        if (r.err.rfind("send: ", 0) == 0) {
            expect_send_failed(r, 255);
            continue;
        }
        if (r.err.rfind("connect: ", 0) == 0) {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, "connect: Connection reset by peer\n");
            EXPECT_EQ(r.out, "");
            continue;
        }
        expect_run(r, 0);
        EXPECT_EQ(vexa_test::lines_of(r.out).size(), 2u) << r.out;
    }
}

// A request far larger than the peer's window, which the peer holds unread and then resets: the
// send is cut short, and that is the run's failure, with and without -f.
TEST(hostile_peer, reset_while_the_request_is_sent_is_a_failed_send) {
    // Header lines of 100 kB each: a request of 1.2 MB, far beyond what the peer's 2 kB window and
    // a send buffer of at most 64 kB (the namespace's own limit) hold between them.
    std::vector<std::string> headers;
    for (int i = 0; i < 12; ++i) {
        headers.push_back("-H");
        headers.push_back("X-Pad-" + std::to_string(i) + ": " + std::string(100000, 'h'));
    }
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "-f" : "without -f");
        vexa_test::netns ns;
        ASSERT_EQ(ns.sh("sysctl -qw net.ipv4.tcp_wmem=\"4096 16384 65536\""), 0);
        peer p(
                ns,
                [](int c, const std::atomic<bool>&) {
                    sleep_ms(300);
                    const linger hard{1, 0};
                    setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                },
                2048);
        std::vector<std::string> options = headers;
        if (fail) options.push_back("-f");
        expect_send_failed(vexa_test::run(ratefetch(options), 30, ns.name()), fail ? 55 : 255);
    }
}

} // namespace

// A peer that takes the connection and never reads: a request far beyond the buffers (as above)
// cannot go whole. -m ends the run at its limit as it would during the answer (the close line,
// status 0, 28 with -f), and Ctrl-C without -m ends it at once; neither waits on the send.
TEST(hostile_peer, request_to_a_peer_that_never_reads_ends_at_the_limit_or_the_stop) {
    std::vector<std::string> headers;
    for (int i = 0; i < 12; ++i) {
        headers.push_back("-H");
        headers.push_back("X-Pad-" + std::to_string(i) + ": " + std::string(100000, 'h'));
    }
    struct run_case {
        const char* name;
        std::vector<std::string> options;
        int status;
    };
    const std::vector<run_case> cases = {
            {"-m 2", {"-m", "2"}, 0},
            {"-m 2 -f", {"-m", "2", "-f"}, 28},
            {"SIGINT", {}, 0},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.name);
        vexa_test::netns ns;
        ASSERT_EQ(ns.sh("sysctl -qw net.ipv4.tcp_wmem=\"4096 16384 65536\""), 0);
        peer p(
                ns,
                [](int, const std::atomic<bool>& stop) {
                    for (int round = 0; round < 3000 && !stop; ++round) sleep_ms(10);
                },
                2048);
        std::vector<std::string> options = headers;
        options.insert(options.end(), c.options.begin(), c.options.end());
        vexa_test::child run(ratefetch(options), ns.name());
        const auto started = clock_type::now();
        if (c.options.empty()) {
            ASSERT_TRUE(run.wait_for_lines(1, 10)) << run.out();
            sleep_ms(500);
            run.signal(SIGINT);
        }
        const vexa_test::result& r = run.wait(20);
        // -m 2 and a signal after half a second: well within 10 s on a loaded machine.
        EXPECT_LT(seconds_since(started), 10.0);
        ASSERT_FALSE(r.timed_out) << r.out;
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, "");
        const auto lines = vexa_test::lines_of(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines.front(), establish);
        const auto closed = vexa_test::parse_close(lines.back());
        ASSERT_TRUE(closed.matched) << lines.back();
        EXPECT_EQ(closed.mbytes, vexa_test::mbytes_text(0));
        if (!c.options.empty()) {
            EXPECT_GT(seconds_since(started), 1.5);
        }
    }
}

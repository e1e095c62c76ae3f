#pragma once
// A long path between two network namespaces of a test's own: a TUN device in each, joined by
// pathemu (rate, one-way delay, drop-tail queue both ways), set up by scripts/lib/path as the
// benchmarks' is. The client is 10.203.0.1, the server 10.203.0.2. The emulator ends by its PID
// with the object, the namespaces with it.

#include "support/process.hpp"

#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa_test {

class emulated_path {
public:
    struct settings {
        std::string rate;                 // bit/s, as pathemu takes it: "100M"
        double delay_ms = 0;              // one way
        std::string queue;                // bytes, or packets with a trailing p
        std::string rmem;                 // the client's net.ipv4.tcp_rmem, or empty for the default
        std::string wmem_max;             // the server's largest send buffer, or empty for the default
        std::vector<std::string> modes{}; // pathemu's further options: "-b", "2"
    };

    explicit emulated_path(const settings& s) {
        if (!s.rmem.empty())
            require("ip netns exec " + client_.name() + " sysctl -q -w net.ipv4.tcp_rmem='" + s.rmem + "'");
        if (!s.wmem_max.empty())
            require("ip netns exec " + server_.name() + " sysctl -q -w net.ipv4.tcp_wmem='4096 16384 " +
                    s.wmem_max + "'");
        char delay[32];
        std::snprintf(delay, sizeof delay, "%g", s.delay_ms);
        // The devices and the emulator as the benchmarks make them; the script becomes pathemu.
        const std::string script = VEXA_SOURCE_DIR "/scripts/lib/path";
        std::vector<std::string> argv{script,       "emulate", client_.name(), server_.name(),
                                      VEXA_PATHEMU, s.rate,    delay,          s.queue};
        argv.insert(argv.end(), s.modes.begin(), s.modes.end());
        emulator_.reset(new child(argv));
        if (!emulator_->wait_for_lines(1, 10) || emulator_->out() != "ready\n")
            throw std::runtime_error("pathemu did not start: " + emulator_->err());
        // One round trip, so that no measurement waits for the first one.
        require("ip netns exec " + client_.name() + " ping -q -c 1 -W 5 " + server_address() + " >/dev/null");
    }
    emulated_path(const emulated_path&) = delete;
    emulated_path& operator=(const emulated_path&) = delete;
    ~emulated_path() { stop(); }

    // Ends the emulator with SIGTERM; what it did then (status, counters line) stays readable.
    result& stop() {
        if (!stopped_) {
            emulator_->signal(SIGTERM);
            last_ = emulator_->wait(10);
            stopped_ = true;
        }
        return last_;
    }
    const child& emulator() const { return *emulator_; }

    const netns& client() const { return client_; }
    const netns& server() const { return server_; }
    static std::string client_address() { return "10.203.0.1"; }
    static std::string server_address() { return "10.203.0.2"; }

private:
    static void require(const std::string& command) {
        if (sh(command) != 0) throw std::runtime_error("set-up failed: " + command);
    }

    netns client_;
    netns server_;
    std::unique_ptr<child> emulator_;
    bool stopped_ = false;
    result last_;
};

} // namespace vexa_test

#pragma once
// Runs the built programs as a user would, each end-to-end test in a network namespace of its own.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vexa_test {

struct result {
    int status = -1;        // exit status 0..255, or 128 + signal number
    bool timed_out = false; // killed by us after the time limit
    std::string out;
    std::string err;
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A started process with its standard output and error on pipes.
class child {
public:
    // With a namespace name, the program runs inside it through `ip netns exec`, which execs in
    // place: the PID we hold is the program's own.
    explicit child(const std::vector<std::string>& argv, const std::string& netns = std::string(),
                   const std::string& user = std::string()) {
        std::vector<std::string> full;
        if (!netns.empty()) full = {"ip", "netns", "exec", netns};
        if (!user.empty()) {
            full.insert(full.end(),
                        {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "--"});
        }
        full.insert(full.end(), argv.begin(), argv.end());
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<char*> args;
            for (auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        started_ = std::chrono::steady_clock::now();
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    ~child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    pid_t pid() const { return pid_; }
    void signal(int sig) {
        if (!reaped_) kill(pid_, sig);
    }
    double elapsed() const { return seconds_since(started_); }
    const std::string& out() const { return res_.out; }
    const std::string& err() const { return res_.err; }

    // Reads output until `line` complete lines have come on standard output, the process ends, or
    // the time runs out; returns whether the lines came.
    bool wait_for_lines(std::size_t lines, double timeout) {
        auto start = std::chrono::steady_clock::now();
        while (count_lines() < lines) {
            double left = timeout - seconds_since(start);
            if (left <= 0 || !pump(left)) break;
        }
        return count_lines() >= lines;
    }

    // Waits for the end, killing the process after `timeout` seconds.
    result& wait(double timeout) {
        auto start = std::chrono::steady_clock::now();
        while (out_ >= 0 || err_ >= 0) {
            double left = timeout - seconds_since(start);
            if (left <= 0) {
                res_.timed_out = true;
                kill(pid_, SIGKILL);
                break;
            }
            pump(left);
        }
        int st = 0;
        waitpid(pid_, &st, 0);
        reaped_ = true;
        // What the program wrote before it ended; a descendant that kept the pipes open gets 5 s.
        const auto ended = std::chrono::steady_clock::now();
        while ((out_ >= 0 || err_ >= 0) && seconds_since(ended) < 5) pump(0.5);
        res_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return res_;
    }

private:
    std::size_t count_lines() const {
        std::size_t n = 0;
        for (char c : res_.out) n += c == '\n';
        return n;
    }

    // One poll over both pipes; false once both are closed.
    bool pump(double timeout) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int ms = static_cast<int>(timeout * 1000) + 1;
        int n = poll(fds, 2, ms);
        if (n < 0 && errno != EINTR) return false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            std::string& into = i == 0 ? res_.out : res_.err;
            int& fd = i == 0 ? out_ : err_;
            if (got > 0) {
                into.append(buf, static_cast<std::size_t>(got));
            } else {
                close(fd);
                fd = -1;
            }
        }
        return out_ >= 0 || err_ >= 0;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool reaped_ = false;
    std::chrono::steady_clock::time_point started_;
    result res_;
};

inline result run(const std::vector<std::string>& argv, double timeout,
                  const std::string& netns = std::string(), const std::string& user = std::string()) {
    child c(argv, netns, user);
    return c.wait(timeout);
}

// argv with standard output (or another descriptor) sent elsewhere by a shell redirection such as
// ">/dev/full" or ">&-", the program then exec'd in place of the shell.
inline std::vector<std::string> redirected(const std::string& redirection,
                                           const std::vector<std::string>& argv) {
    std::vector<std::string> full{"sh", "-c", "exec \"$@\" " + redirection, "sh"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// Runs a shell command for test set-up; its exit status.
inline int sh(const std::string& command) {
    int st = std::system(command.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A step of the set-up script that the demo and the benchmarks source too (namespaces, veth
// pairs, tbf, nginx), as a command line: scripts/lib/netns STEP ARGS...
inline std::vector<std::string> netns_command(const std::vector<std::string>& step) {
    std::vector<std::string> argv{VEXA_SOURCE_DIR "/scripts/lib/netns"};
    argv.insert(argv.end(), step.begin(), step.end());
    return argv;
}

// Runs a step that must succeed; a failure throws with the step and what the script said.
inline void netns_setup(const std::vector<std::string>& step) {
    const result r = run(netns_command(step), 60);
    if (r.status == 0) return;
    std::string line = "set-up failed:";
    for (const auto& arg : step) line += " " + arg;
    throw std::runtime_error(line + (r.timed_out ? " (timed out)" : "") + ": " + r.err);
}

// A network namespace that lives as long as the object, with its loopback up. A program run in it
// (ip netns exec) looks names up in /etc/hosts alone: there is no name server to reach in here,
// and a name missing from the file is one that does not exist, not a look-up that failed.
class netns {
public:
    netns() {
        static std::atomic<int> serial{0};
        name_ = "vexa-t" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        netns_setup({"add", name_});
        std::error_code ignored;
        std::filesystem::create_directories("/etc/netns/" + name_, ignored);
        std::ofstream("/etc/netns/" + name_ + "/nsswitch.conf") << "hosts: files\n";
    }
    netns(const netns&) = delete;
    netns& operator=(const netns&) = delete;
    ~netns() {
        try {
            run(netns_command({"del", name_}), 30);
        } catch (const std::exception&) {
            // No pipe or no process left: the name stays behind, with our PID in it.
        }
        std::error_code ignored;
        std::filesystem::remove_all("/etc/netns/" + name_, ignored);
    }

    const std::string& name() const { return name_; }

    // A shell command inside the namespace; its exit status.
    int sh(const std::string& command) const {
        return vexa_test::sh("ip netns exec " + name_ + " sh -c '" + command + "'");
    }

private:
    std::string name_;
};

} // namespace vexa_test

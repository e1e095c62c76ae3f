// ctest label: root
// pairgap holds its rights only to open its socket: run as root, as nobody with cap_net_raw on
// its file, or as nobody from a set-user-id root copy, it has no capability left and is its real
// user again by the time it reads replies; the file --record names is the real user's; and a
// drop that fails (in the build with the test hook, told by VEXA_FAULTS which call fails) ends the
// run with one line.

#include "pairgap/samples.hpp"
#include "support/case_name.hpp"
#include "support/count_note.hpp"
#include "support/name_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <ostream>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

enum class granted { root, file_capability, set_user_id_root };

// A copy of a built pairgap under /tmp, which nobody can reach (the build tree may sit below a
// directory that nobody cannot enter), carrying the right it is run with.
class pairgap_copy {
public:
    explicit pairgap_copy(granted right, const char* built = VEXA_PAIRGAP)
            : dir_("vexa-rights"), path_(dir_.path() + "/pairgap") {
        chmod(dir_.path().c_str(), 0755);
        std::filesystem::copy_file(built, path_);
        chmod(path_.c_str(), 0755);
        if (right == granted::file_capability && vexa_test::sh("setcap cap_net_raw+ep " + path_) != 0)
            throw std::runtime_error("setcap failed on " + path_);
        if (right == granted::set_user_id_root &&
            (chown(path_.c_str(), 0, 0) != 0 || chmod(path_.c_str(), 04755) != 0))
            throw std::runtime_error("cannot make " + path_ + " set-user-id root");
    }
    const std::string& path() const { return path_; }

private:
    vexa_test::temp_dir dir_;
    std::string path_;
};

// A file system mounted nosuid runs a set-user-id program as its caller.
bool set_user_id_works_in_tmp() {
    struct statvfs st {};
    return statvfs("/tmp", &st) == 0 && (st.f_flag & ST_NOSUID) == 0;
}

// "Name:\tvalue" lines of /proc/PID/status.
std::map<std::string, std::string> process_status(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto value = line.find_first_not_of(" \t", colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? std::string() : line.substr(value);
    }
    return fields;
}

const std::string unprivileged = "65534"; // nobody, nogroup
const std::string none = "0000000000000000";

struct held_case {
    const char* why;
    granted right;
    std::string user; // empty: root
    std::string ids;  // the Uid: and Gid: lines (real, effective, saved, file system)
};

void PrintTo(const held_case& c, std::ostream* os) {
    *os << c.why;
}

const held_case held_cases[] = {
        {"root gives up its capabilities", granted::root, "", "0\t0\t0\t0"},
        {"nobody with cap_net_raw on the file", granted::file_capability, unprivileged,
         "65534\t65534\t65534\t65534"},
        {"nobody running a set-user-id root copy", granted::set_user_id_root, unprivileged,
         "65534\t65534\t65534\t65534"},
};

class rights_in_the_pause : public ::testing::TestWithParam<held_case> {};

// In the pause after the first pair the socket is long open: every capability set is empty and
// all ids are the real user's. The second pair still measures on the socket opened with them.
TEST_P(rights_in_the_pause, are_none_beyond_the_real_user) {
    const held_case& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to grant the rights";
    if (c.right == granted::set_user_id_root && !set_user_id_works_in_tmp()) GTEST_SKIP() << "/tmp is nosuid";
    const pairgap_copy copy(c.right);
    vexa_test::netns ns; // its ping group range is closed: only the right opens the socket
    vexa_test::child run({copy.path(), "127.0.0.1", "-n", "4", "-i", "0", "-v"}, ns.name(), c.user);
    ASSERT_TRUE(run.wait_for_lines(2, 20)) << run.out() << run.err();
    ASSERT_NE(std::string::npos, run.out().find("sleeping 5 sec... rest 2 packets\n")) << run.out();
    const auto status = process_status(run.pid());
    for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"}) {
        SCOPED_TRACE(set);
        ASSERT_EQ(1u, status.count(set));
        EXPECT_EQ(none, status.at(set));
    }
    EXPECT_EQ(c.ids, status.at("Uid"));
    EXPECT_EQ(c.ids, status.at("Gid"));

    const vexa_test::result& r = run.wait(30);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(vexa_test::count_note({"-n", "4"}) + "probing 127.0.0.1\n", r.err);
    EXPECT_EQ(2u, vexa_test::samples_of(r.out).size()) << r.out;
}

INSTANTIATE_TEST_SUITE_P(pairgap, rights_in_the_pause, ::testing::ValuesIn(held_cases),
                         vexa_test::case_name<held_case>);

class rights_in_the_look_up : public ::testing::TestWithParam<held_case> {};

// A name server that never answers holds the look-up while the test reads the process's status:
// the name is looked up with no capability effective (cap_net_raw may still be permitted, for the
// socket yet to open) and as the real user.
TEST_P(rights_in_the_look_up, are_none_effective) {
    const held_case& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to grant the rights";
    if (c.right == granted::set_user_id_root && !set_user_id_works_in_tmp()) GTEST_SKIP() << "/tmp is nosuid";
    const pairgap_copy copy(c.right);
    vexa_test::netns ns;
    vexa_test::name_server server(ns, {}, true);
    std::atomic<pid_t> asking{0};
    std::mutex lock;
    std::map<std::string, std::string> seen;
    server.on_query([&](const std::string&, int) {
        const pid_t pid = asking;
        const std::lock_guard<std::mutex> hold(lock);
        if (pid > 0 && seen.empty()) seen = process_status(pid);
    });
    vexa_test::child run({copy.path(), "probe.test", "-n", "6"}, ns.name(), c.user);
    asking = run.pid();
    const vexa_test::result& r = run.wait(30);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("probe.test: Temporary failure in name resolution\n", r.err);
    const std::lock_guard<std::mutex> hold(lock);
    ASSERT_FALSE(seen.empty()) << "no query came";
    EXPECT_EQ(none, seen["CapEff"]);
    EXPECT_EQ(none, seen["CapInh"]);
    EXPECT_EQ(c.ids, seen["Uid"]);
    EXPECT_EQ(c.ids, seen["Gid"]);
}

INSTANTIATE_TEST_SUITE_P(pairgap, rights_in_the_look_up, ::testing::ValuesIn(held_cases),
                         vexa_test::case_name<held_case>);

// The descriptors of a process that are sockets.
std::vector<int> socket_descriptors(pid_t pid) {
    std::vector<int> fds;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return fds;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        char target[256] = {};
        const std::string link = dir + "/" + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind("socket:", 0) == 0)
            fds.push_back(std::atoi(e->d_name));
    }
    closedir(d);
    return fds;
}

// What a process of the user (uid and gid) gets when it asks pid for its descriptor fd with
// pidfd_getfd: 0 when it took it, else the errno; -1 when it could not become that user.
int take_descriptor(pid_t pid, int fd, unsigned user) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    const pid_t thief = fork();
    if (thief == 0) {
        int result = -1;
        if (setgroups(0, nullptr) == 0 && setresgid(user, user, user) == 0 &&
            setresuid(user, user, user) == 0) {
            const long pidfd = syscall(SYS_pidfd_open, pid, 0);
            result = pidfd >= 0 && syscall(SYS_pidfd_getfd, static_cast<int>(pidfd), fd, 0) >= 0 ? 0 : errno;
        }
        (void)!write(ends[1], &result, sizeof result);
        _exit(0);
    }
    close(ends[1]);
    int result = -1;
    pollfd p{ends[0], POLLIN, 0};
    if (thief > 0 && poll(&p, 1, 10000) == 1 && read(ends[0], &result, sizeof result) != sizeof result)
        result = -1;
    close(ends[0]);
    if (thief > 0) waitpid(thief, nullptr, 0);
    return result;
}

class theft : public ::testing::TestWithParam<held_case> {};

// Once its rights are gone a process of the user could take the raw socket, set IP_HDRINCL and
// send with any source address; pairgap is not dumpable, so the kernel refuses the user that.
TEST_P(theft, of_the_raw_socket_is_refused_to_the_same_user) {
    const held_case& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to grant the rights";
    if (c.right == granted::set_user_id_root && !set_user_id_works_in_tmp()) GTEST_SKIP() << "/tmp is nosuid";
    const unsigned user = static_cast<unsigned>(std::stoul(c.user));
    // The thief works: it takes a descriptor of any other process of the user.
    vexa_test::child other({"sleep", "30"}, "", c.user);
    // Dumpable again once setpriv has become the user and run sleep.
    for (int round = 0; round < 1000 && process_status(other.pid())["Name"] != "sleep"; ++round)
        usleep(10000);
    ASSERT_EQ(0, take_descriptor(other.pid(), 1, user));

    const pairgap_copy copy(c.right);
    vexa_test::netns ns;
    vexa_test::child run({copy.path(), "127.0.0.1", "-n", "4", "-i", "0", "-v"}, ns.name(), c.user);
    ASSERT_TRUE(run.wait_for_lines(2, 20)) << run.out() << run.err();
    ASSERT_EQ(c.ids, process_status(run.pid())["Uid"]);
    const std::vector<int> sockets = socket_descriptors(run.pid());
    ASSERT_EQ(1u, sockets.size());
    EXPECT_EQ(EPERM, take_descriptor(run.pid(), sockets.front(), user));
    const vexa_test::result& r = run.wait(30);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(2u, vexa_test::samples_of(r.out).size()) << r.out;
}

INSTANTIATE_TEST_SUITE_P(pairgap, theft, ::testing::ValuesIn(held_cases + 1, held_cases + 3),
                         vexa_test::case_name<held_case>);

class record_rights : public ::testing::TestWithParam<held_case> {};

// --record's file is the user's: opened with the real user's rights, so a set-user-id root copy
// cannot be told to write where its caller may not, and what it writes belongs to the caller.
TEST_P(record_rights, are_the_real_users) {
    const held_case& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to grant the rights";
    if (c.right == granted::set_user_id_root && !set_user_id_works_in_tmp()) GTEST_SKIP() << "/tmp is nosuid";
    const pairgap_copy copy(c.right);
    vexa_test::netns ns;
    const vexa_test::temp_dir closed("vexa-record"), open("vexa-record");
    chmod(closed.path().c_str(), 0755);
    chmod(open.path().c_str(), 0777);

    const std::string refused = closed.path() + "/probes";
    const vexa_test::result r =
            vexa_test::run({copy.path(), "127.0.0.1", "-c", "--record", refused}, 30, ns.name(), c.user);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("pairgap: cannot open " + refused + ": Permission denied\n", r.err);
    EXPECT_FALSE(std::filesystem::exists(refused));
    EXPECT_EQ(0, vexa_test::out_echos(ns));

    const std::string written = open.path() + "/probes";
    const vexa_test::result w =
            vexa_test::run({copy.path(), "127.0.0.1", "-c", "--record", written}, 60, ns.name(), c.user);
    EXPECT_EQ(0, w.status) << w.err;
    struct stat st {};
    ASSERT_EQ(0, stat(written.c_str(), &st));
    EXPECT_EQ(std::stoul(c.user), st.st_uid);
    EXPECT_GT(st.st_size, 0);
}

INSTANTIATE_TEST_SUITE_P(pairgap, record_rights, ::testing::ValuesIn(held_cases + 1, held_cases + 3),
                         vexa_test::case_name<held_case>);

struct refused_case {
    const char* why;
    granted right;
    std::string user; // empty: root
    std::string call; // the call made to fail
};

void PrintTo(const refused_case& c, std::ostream* os) {
    *os << c.why;
}

const refused_case refused_cases[] = {
        {"root cannot empty its capability sets", granted::root, "", "capset"},
        {"nobody cannot drop the file's capability", granted::file_capability, unprivileged, "capset"},
        {"nobody cannot leave root of a set-user-id copy", granted::set_user_id_root, unprivileged,
         "setresuid"},
};

class refused_drop : public ::testing::TestWithParam<refused_case> {};

// The socket is open, the rights cannot be given up: one line, status -1, not a request sent.
TEST_P(refused_drop, ends_the_run_with_one_line) {
    const refused_case& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to grant the rights";
    if (c.right == granted::set_user_id_root && !set_user_id_works_in_tmp()) GTEST_SKIP() << "/tmp is nosuid";
    const pairgap_copy copy(c.right, VEXA_PAIRGAP_HOOKED);
    vexa_test::netns ns;
    // A set-user-id process that could not leave root is not dumpable, and the sanitizer build's
    // leak check cannot stop its threads at exit; it checks leaks in every other run.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string no_leak_check =
            "ASAN_OPTIONS=" + std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
    const vexa_test::result r =
            vexa_test::run({"env", "VEXA_FAULTS=" + c.call + ":" + std::to_string(EPERM), no_leak_check,
                            copy.path(), "127.0.0.1", "-n", "2", "-t", "2"},
                           30, ns.name(), c.user);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("", r.out);
    // The rights are lowered before the command line is read: nothing of it is said.
    EXPECT_EQ("pairgap: cannot drop privileges: Operation not permitted\n", r.err);
    EXPECT_EQ(0, vexa_test::out_echos(ns));
}

INSTANTIATE_TEST_SUITE_P(pairgap, refused_drop, ::testing::ValuesIn(refused_cases),
                         vexa_test::case_name<refused_case>);

} // namespace

#include "vexa/sockaddress.hpp"

#include "support/private_network.hpp"
#include "vexa/sockaddress.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>

namespace {

using address = vexa::basic_sockaddress<2, 1>;
using resolver = vexa::basic_resolver<2>;

TEST(sockaddress, default_is_all_zero) {
    const address a;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(a.data());
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a.ipaddr(), "0.0.0.0");
    EXPECT_EQ(a.port(), 0);
}

struct assign_case {
    const char* host;
    int port;
    const char* ipaddr;
    const char* why;
};

class sockaddress_assign : public ::testing::TestWithParam<assign_case> {};

TEST_P(sockaddress_assign, fills_the_record) {
    const assign_case& c = GetParam();
    address a;
    EXPECT_EQ(&a.assign(c.host, c.port), &a);
    EXPECT_EQ(a.ipaddr(), c.ipaddr);
    EXPECT_EQ(a.port(), static_cast<std::uint16_t>(c.port));
    EXPECT_EQ(a.record().sin_family, 2);
    // Port in network byte order in the record itself.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(a.data());
    EXPECT_EQ(bytes[2], (c.port >> 8) & 0xff);
    EXPECT_EQ(bytes[3], c.port & 0xff);
    for (int i = 8; i < 16; ++i) EXPECT_EQ(bytes[i], 0) << "padding byte " << i;
}

INSTANTIATE_TEST_SUITE_P(hosts, sockaddress_assign,
                         ::testing::ValuesIn(std::vector<assign_case>{
                                 {"127.0.0.1", 80, "127.0.0.1", "dotted, no look-up"},
                                 {"10.1.2.3", 0, "10.1.2.3", "port 0 stays 0"},
                                 {"0.0.0.0", 65535, "0.0.0.0", "highest port, all-zero address"},
                                 {"255.255.255.254", 1, "255.255.255.254", "just below the broadcast value"},
                                 {"255.255.255.255", 7, "255.255.255.255",
                                  "inet_addr's failure value taken as the address"},
                                 {"127.1", 443, "127.0.0.1", "short dotted form inet_addr accepts"},
                                 {"localhost", 8080, "127.0.0.1", "forward look-up in /etc/hosts"},
                         }),
                         [](const ::testing::TestParamInfo<assign_case>& info) {
                             return "case_" + std::to_string(info.index);
                         });

TEST(sockaddress, unresolvable_host_throws_and_keeps_the_record) {
    const char* hosts[] = {
            "255.255.255.255 ", // one blank too many: not the broadcast text, and no name
            "nosuch.invalid.",  // RFC 6761: never resolves
            "x.y.invalid",
            "",
    };
    for (const char* host : hosts) {
        SCOPED_TRACE(std::string("[") + host + "]");
        address a;
        a.assign("192.0.2.5", 99);
        try {
            a.assign(host, 80);
            ADD_FAILURE() << "no sockaddress_error";
        } catch (const vexa::sockaddress_error& e) {
            EXPECT_STREQ(e.what(), (std::string(host) + ": Non-existent address or service").c_str());
            EXPECT_EQ(e.host(), host);
        }
        EXPECT_EQ(a.ipaddr(), "192.0.2.5");
        EXPECT_EQ(a.port(), 99);
    }
}

TEST(sockaddress_error, is_an_exception_not_a_runtime_error_and_copies_its_text) {
    static_assert(std::is_base_of<std::exception, vexa::sockaddress_error>::value, "");
    static_assert(!std::is_base_of<std::runtime_error, vexa::sockaddress_error>::value, "");
    const vexa::sockaddress_error* copy = nullptr;
    {
        vexa::sockaddress_error original("gone.invalid");
        // Kept, not thrown. NOLINTNEXTLINE(bugprone-throw-keyword-missing)
        copy = new vexa::sockaddress_error(original);
    }
    EXPECT_STREQ(copy->what(), "gone.invalid: Non-existent address or service");
    delete copy;
}

TEST(sockaddress, assign_all_of_dotted_text_is_that_address_alone) {
    const auto all = vexa::basic_sockaddress<2, 6>::assign_all("192.0.2.7", 8080);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].ipaddr(), "192.0.2.7");
    EXPECT_EQ(all[0].port(), 8080);
}

TEST(sockaddress, copies_the_record) {
    address a;
    a.assign("192.0.2.1", 5);
    address b(a);
    a.assign("192.0.2.2", 6);
    EXPECT_EQ(b.ipaddr(), "192.0.2.1");
    EXPECT_EQ(b.port(), 5);
}

TEST(resolver, starts_empty) {
    const resolver r;
    EXPECT_EQ(r.hostname(), "");
    EXPECT_TRUE(r.addresses().empty());
    EXPECT_TRUE(r.aliases().empty());
    EXPECT_EQ(r.length(), 0);
}

TEST(resolver, forward_and_reverse_lookups) {
    resolver forward;
    ASSERT_TRUE(forward.lookup("localhost"));
    EXPECT_EQ(forward.hostname(), "localhost");
    ASSERT_FALSE(forward.addresses().empty());
    EXPECT_EQ(forward.addresses().front(), vexa::platform::inet_addr("127.0.0.1"));
    EXPECT_EQ(forward.length(), 4);

    // Dotted text: a reverse look-up; /etc/hosts names 127.0.0.1 "localhost" first.
    resolver reverse;
    ASSERT_TRUE(reverse.lookup("127.0.0.1"));
    EXPECT_EQ(reverse.hostname(), "localhost");
    ASSERT_EQ(reverse.addresses().size(), 1u);
    EXPECT_EQ(reverse.addresses().front(), vexa::platform::inet_addr("127.0.0.1"));
}

TEST(resolver, failed_lookup_returns_false_and_changes_nothing) {
    const char* hosts[] = {"nosuch.invalid.", "255.255.255.255", "255.255.255.255 "};
    for (const char* host : hosts) {
        SCOPED_TRACE(host);
        resolver r;
        EXPECT_FALSE(r.lookup(host));
        EXPECT_EQ(r.hostname(), "");
        EXPECT_TRUE(r.addresses().empty());
        EXPECT_TRUE(r.aliases().empty());
        EXPECT_EQ(r.length(), 0);
    }
}

// Runs a look-up in a child with a private /etc/hosts (a mount namespace of
// its own), so the host database can hold a name with many aliases and
// several addresses. The child reports what it found on a pipe.
std::string lookup_with_hosts(const std::string& hosts, const char* name, std::string& skip) {
    char path[] = "/tmp/vexa_hosts_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        skip = "mkstemp failed";
        return "";
    }
    const bool written = ::write(fd, hosts.data(), hosts.size()) == static_cast<ssize_t>(hosts.size());
    ::close(fd);
    if (!written) {
        ::unlink(path);
        skip = "cannot write the hosts file";
        return "";
    }
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        ::unlink(path);
        skip = "pipe failed";
        return "";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipefd[0]);
        std::string out;
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            out = std::string("skip:") + std::strerror(errno);
        } else {
            resolver r;
            std::ostringstream s;
            s << r.lookup(name) << '|' << r.hostname() << '|' << r.length() << '|';
            for (const std::string& a : r.aliases()) s << a << ',';
            s << '|';
            for (std::uint32_t a : r.addresses()) s << vexa::platform::inet_ntoa(a) << ',';
            out = s.str();
            vexa::basic_sockaddress<2, 6> addr;
            try {
                out += '|' + addr.assign(name, 80).ipaddr();
            } catch (const vexa::sockaddress_error& e) {
                out += std::string("|") + e.what();
            }
            out += '|';
            try {
                for (const auto& one : vexa::basic_sockaddress<2, 6>::assign_all(name, 80))
                    out += one.ipaddr() + ':' + std::to_string(one.port()) + ',';
            } catch (const vexa::sockaddress_error& e) {
                out += e.what();
            }
        }
        const ssize_t ignored = ::write(pipefd[1], out.data(), out.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string result;
    char buf[4096];
    for (int round = 0; round < 10000; ++round) {
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        result.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::unlink(path);
    if (result.compare(0, 5, "skip:") == 0) {
        skip = "no private mount namespace: " + result.substr(5);
        return "";
    }
    return result;
}

TEST(resolver, copies_many_aliases_and_every_address_in_order) {
    // 300 aliases need far more than the first 1024-byte buffer: glibc answers
    // ERANGE until the buffer is large enough.
    std::string line = "10.9.8.7 many.test";
    std::string aliases;
    for (int i = 0; i < 300; ++i) {
        line += " alias-number-" + std::to_string(i);
        aliases += "alias-number-" + std::to_string(i) + ",";
    }
    const std::string hosts = line + "\n10.9.8.8 many.test\n10.9.8.6 many.test\n";
    std::string skip;
    const std::string got = lookup_with_hosts(hosts, "many.test", skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(got, "1|many.test|4|" + aliases +
                           "|10.9.8.7,10.9.8.8,10.9.8.6,|10.9.8.7|10.9.8.7:80,10.9.8.8:80,10.9.8.6:80,");
}

TEST(resolver, name_without_ipv4_address_fails_to_assign) {
    std::string skip;
    const std::string got = lookup_with_hosts("2001:db8::1 six.test\n", "six.test", skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(got,
              "0||0|||six.test: Non-existent address or service|six.test: Non-existent address or service");
}

} // namespace

// ctest label: root
#include "vexa/net/sockaddress.hpp"

#include "support/private_network.hpp"
#include "vexa/net/sockaddress.hpp"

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
    // Says what the row is there for. The test body does not read it, and the case names are built
    // from the index.
    const char* why;
};

class sockaddress_assign : public ::testing::TestWithParam<assign_case> {};

TEST_P(sockaddress_assign, fills_the_record) {
    const assign_case& c = GetParam();
    address a;
    // assign returns the object itself, not a copy; lookup_and_assign depends on this when it
    // chains ipaddr() onto the call.
    EXPECT_EQ(&a.assign(c.host, c.port), &a);
    EXPECT_EQ(a.ipaddr(), c.ipaddr);
    EXPECT_EQ(a.port(), static_cast<std::uint16_t>(c.port));
    EXPECT_EQ(a.record().sin_family, 2);
    // Port in network byte order in the record itself.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(a.data());
    // For port 8080, which is 0x1f90, byte 2 must be 0x1f (31) and byte 3 0x90 (144), whatever the
    // byte order of the host.
    EXPECT_EQ(bytes[2], (c.port >> 8) & 0xff);
    EXPECT_EQ(bytes[3], c.port & 0xff);
    // Bytes 8 to 15 are the sin_zero part of sockaddr_in, behind family, port and address; they
    // must stay zero after an assign as well.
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
                             // gtest allows only letters, digits and underscores in a case name,
                             // so the host text with its dots cannot serve; the rows run as case_0
                             // to case_6.
                             return "case_" + std::to_string(info.index);
                         });

TEST(sockaddress, unresolvable_host_throws_and_keeps_the_record) {
    const char* hosts[] = {
            "255.255.255.255 ", // one blank too many: not the broadcast text, and no name
            "nosuch.invalid.",  // RFC 6761: never resolves
            "x.y.invalid",
            "",
    };
    // The record is filled with a valid address and port before each failing call. An assign that
    // wrote the port or the family before the look-up had succeeded would show in the two checks
    // at the end of the round.
    for (const char* host : hosts) {
        SCOPED_TRACE(std::string("[") + host + "]");
        address a;
        a.assign("192.0.2.5", 99);
        try {
            a.assign(host, 80);
            // ADD_FAILURE records the failure and goes on, so the record is still checked and the
            // remaining hosts still run; FAIL would leave the test here.
            ADD_FAILURE() << "no sockaddress_error";
        } catch (const vexa::sockaddress_error& e) {
            // The text is the host exactly as passed, then a colon and the reason. The trailing
            // blank stays in it, and for the empty host the message begins with the colon.
            EXPECT_STREQ(e.what(), (std::string(host) + ": Non-existent address or service").c_str());
            EXPECT_EQ(e.host(), host);
        }
        EXPECT_EQ(a.ipaddr(), "192.0.2.5");
        EXPECT_EQ(a.port(), 99);
    }
}

TEST(sockaddress_error, is_an_exception_not_a_runtime_error_and_copies_its_text) {
    // A catch clause for std::runtime_error must not pick this type up, while one for
    // std::exception must; both are settled at compile time.
    static_assert(std::is_base_of<std::exception, vexa::sockaddress_error>::value, "");
    static_assert(!std::is_base_of<std::runtime_error, vexa::sockaddress_error>::value, "");
    // Lives outside the inner block so that the copy outlasts the exception it was made from. If
    // the copy only pointed at the text of the original, what() would read freed memory after the
    // block.
    const vexa::sockaddress_error* copy = nullptr;
    {
        vexa::sockaddress_error original("gone.invalid");
        // Kept, not thrown. NOLINTNEXTLINE(bugprone-throw-keyword-missing)
        copy = new vexa::sockaddress_error(original);
    }
    EXPECT_STREQ(copy->what(), "gone.invalid: Non-existent address or service");
    delete copy;
}

// Numeric text gives a list with exactly one entry, and the port is already set in it.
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

// This is the state that a failed look-up has to leave behind as well; the test of failed look-ups
// compares with the same values.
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
    // Has to be an ASSERT, because front() on an empty vector in the next check is undefined
    // behaviour.
    ASSERT_FALSE(forward.addresses().empty());
    // inet_addr returns the address in network byte order, so the comparison also fixes the order
    // in which the resolver stores its addresses.
    EXPECT_EQ(forward.addresses().front(), vexa::platform::inet_addr("127.0.0.1"));
    // The length is that of one address in bytes, 4 for IPv4 and 16 for IPv6, not the number of
    // addresses found.
    EXPECT_EQ(forward.length(), 4);

    // Dotted text: a reverse look-up; /etc/hosts names 127.0.0.1 "localhost" first.
    resolver reverse;
    ASSERT_TRUE(reverse.lookup("127.0.0.1"));
    EXPECT_EQ(reverse.hostname(), "localhost");
    ASSERT_EQ(reverse.addresses().size(), 1u);
    EXPECT_EQ(reverse.addresses().front(), vexa::platform::inet_addr("127.0.0.1"));
}

TEST(resolver, failed_lookup_returns_false_and_changes_nothing) {
    // The second entry is valid text for assign, as the case table above shows, but a look-up has
    // to find a host entry and there is none for it. Accepting a text as an address and finding it
    // as a host are separate questions.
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

// Runs what in a child with a private /etc/hosts (a mount namespace of its own), so that the host
// database can hold a name with many aliases, several addresses or both families. The child
// reports what returns on a pipe.
template<class What>
std::string run_with_hosts(const std::string& hosts, What what, std::string& skip) {
    // A writable array and not a string literal, since mkstemp replaces the six X in place; the
    // child then mounts the file under the resulting name.
    char path[] = "/tmp/vexa_hosts_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        skip = "mkstemp failed";
        return "";
    }
    // A short write counts as a failure too: a truncated hosts file would make the look-ups fail
    // for reasons that have nothing to do with the code under test.
    const bool written = ::write(fd, hosts.data(), hosts.size()) == static_cast<ssize_t>(hosts.size());
    ::close(fd);
    if (!written) {
        ::unlink(path);
        skip = "cannot write the hosts file";
        return "";
    }
    // The pipe must exist before the fork so that both processes hold its ends. Every early return
    // up to here removes the temporary file and sets skip, which callers have to check before they
    // look at the result.
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        ::unlink(path);
        skip = "pipe failed";
        return "";
    }
    // The mount namespace is changed in a child because unshare affects the calling process; the
    // test process keeps seeing the real /etc/hosts.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipefd[0]);
        std::string out;
        // The order matters. The child first gets its own namespace, then marks all mounts
        // private, and only then binds the file over /etc/hosts. Without the private step, the
        // bind could propagate to the rest of the system where the root mount is shared.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            // The prefix tells the parent that the set-up failed and no look-up ran. Output of
            // what must therefore not begin with it.
            out = std::string("skip:") + std::strerror(errno);
        } else {
            // The callable has to catch its own exceptions: one that escaped would carry the child
            // past _exit and back into the test code, as a second copy of the test program.
            out = what();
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
        // Zero means end of file, which arrives when the last write end is closed. The parent
        // closed its own above, and the child's goes with its _exit; if the parent kept its end
        // open, this loop would never see the end.
        if (n <= 0) break;
        result.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    // The child is reaped only after the pipe has been drained. Waiting first could hang: a child
    // with more output than the pipe can hold blocks in write until somebody reads.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::unlink(path);
    // Without the right to create mount namespaces the child sends, for example, "skip:Operation
    // not permitted"; the caller gets the part after the prefix as the reason to skip. compare
    // copes with results shorter than five characters, which simply do not match.
    if (result.compare(0, 5, "skip:") == 0) {
        skip = "no private mount namespace: " + result.substr(5);
        return "";
    }
    return result;
}

// The two overloads let lookup_and_assign print the addresses of either family with the same loop:
// a 32-bit value for IPv4 and sixteen bytes for IPv6.
std::string text_of(std::uint32_t a) {
    return vexa::platform::inet_ntoa(a);
}
std::string text_of(const vexa::platform::ipv6_bytes& a) {
    return vexa::platform::inet_ntop6(a, 0);
}

// found|hostname|length|aliases,|addresses,|what assign made of the name (or its error)
template<int Family>
std::string lookup_and_assign(const char* name) {
    vexa::basic_resolver<Family> r;
    std::ostringstream s;
    s << r.lookup(name) << '|' << r.hostname() << '|' << r.length() << '|';
    for (const std::string& a : r.aliases()) s << a << ',';
    s << '|';
    for (const auto& a : r.addresses()) s << text_of(a) << ',';
    std::string out = s.str();
    vexa::basic_sockaddress<Family, 6> addr;
    try {
        out += '|' + addr.assign(name, 80).ipaddr();
    } catch (const vexa::sockaddress_error& e) {
        out += std::string("|") + e.what();
    }
    return out;
}

// lookup_and_assign, then |what assign_all made of the name (or its error)
std::string lookup_with_hosts(const std::string& hosts, const char* name, std::string& skip) {
    return run_with_hosts(
            hosts,
            [name] {
                std::string out = lookup_and_assign<2>(name) + '|';
                try {
                    // assign_all either returns the whole list or throws before the loop begins,
                    // so the last field holds addresses or an error text, never a mixture.
                    for (const auto& one : vexa::basic_sockaddress<2, 6>::assign_all(name, 80))
                        out += one.ipaddr() + ':' + std::to_string(one.port()) + ',';
                } catch (const vexa::sockaddress_error& e) {
                    out += e.what();
                }
                return out;
            },
            skip);
}

TEST(resolver, copies_many_aliases_and_every_address_in_order) {
    // 300 aliases need far more than the first 1024-byte buffer: glibc answers
    // ERANGE until the buffer is large enough.
    std::string line = "10.9.8.7 many.test";
    std::string aliases;
    // The hosts line and the expected text grow in the same loop, which makes the comparison check
    // the order and the number of the aliases. The names alone come to 4690 characters, so one
    // doubling of the buffer would not do.
    for (int i = 0; i < 300; ++i) {
        line += " alias-number-" + std::to_string(i);
        aliases += "alias-number-" + std::to_string(i) + ",";
    }
    // The addresses run .7, .8, .6 on purpose: a resolver that sorted them, or kept only the
    // first, would give a different text.
    const std::string hosts = line + "\n10.9.8.8 many.test\n10.9.8.6 many.test\n";
    std::string skip;
    const std::string got = lookup_with_hosts(hosts, "many.test", skip);
    // On a skip the result is the empty string, so this has to come before any comparison.
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(got, "1|many.test|4|" + aliases +
                           "|10.9.8.7,10.9.8.8,10.9.8.6,|10.9.8.7|10.9.8.7:80,10.9.8.8:80,10.9.8.6:80,");
}

TEST(resolver, name_without_ipv4_address_fails_to_assign) {
    std::string skip;
    const std::string got = lookup_with_hosts("2001:db8::1 six.test\n", "six.test", skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    // The first five fields are those of an empty resolver. After them the same message appears
    // twice, once from assign and once from assign_all.
    EXPECT_EQ(got,
              "0||0|||six.test: Non-existent address or service|six.test: Non-existent address or service");
}

// ---------------------------------------------------------------- IPv6

using address6 = vexa::basic_sockaddress<10, 58>;
using resolver6 = vexa::basic_resolver<10>;

TEST(sockaddress6, default_is_all_zero) {
    const address6 a;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(a.data());
    // sockaddr_in6 has 28 bytes: family, port, flow information, sixteen address bytes and the
    // scope, and the loop below wants each of them zero.
    EXPECT_EQ(a.size(), 28u);
    for (int i = 0; i < 28; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(a.ipaddr(), "::");
    EXPECT_EQ(a.port(), 0);
}

struct assign6_case {
    const char* host;
    int port;
    const char* ipaddr;
    // The interface index expected in sin6_scope_id. It is 0 for addresses without a zone, and 1
    // for lo, which is the first interface of a Linux network namespace.
    unsigned scope;
    const char* why;
};

class sockaddress6_assign : public ::testing::TestWithParam<assign6_case> {};

TEST_P(sockaddress6_assign, fills_the_record) {
    const assign6_case& c = GetParam();
    address6 a;
    EXPECT_EQ(&a.assign(c.host, c.port), &a);
    EXPECT_EQ(a.ipaddr(), c.ipaddr);
    EXPECT_EQ(a.port(), static_cast<std::uint16_t>(c.port));
    const sockaddr_in6& r = a.record();
    EXPECT_EQ(r.sin6_family, 10);
    EXPECT_EQ(r.sin6_flowinfo, 0u);
    EXPECT_EQ(r.sin6_scope_id, c.scope);
    // Port in network byte order at the same offset as in the IPv4 record.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(a.data());
    EXPECT_EQ(bytes[2], (c.port >> 8) & 0xff);
    EXPECT_EQ(bytes[3], c.port & 0xff);
    // The text gives the same address back.
    address6 again;
    again.assign(a.ipaddr().c_str(), c.port);
    // Compares all 28 bytes, so the printed text must carry the zone as well: had ipaddr() dropped
    // "%lo", the second record would have scope 0, or the text would not parse to the same
    // address.
    EXPECT_EQ(std::memcmp(&again.record(), &r, sizeof r), 0);
}

// In 2001:db8:0:1:0:0:0:1 there is a run of one zero group and a run of three; only the run of
// three becomes "::". The last two rows reach the same scope, once by name and once by number, and
// print alike.
INSTANTIATE_TEST_SUITE_P(hosts, sockaddress6_assign,
                         ::testing::ValuesIn(std::vector<assign6_case>{
                                 {"::1", 80, "::1", 0, "loopback, no look-up"},
                                 {"::", 0, "::", 0, "unspecified, port 0"},
                                 {"2001:DB8:0:0:0:0:0:A", 65535, "2001:db8::a", 0,
                                  "upper case and zeros in full print compressed, lower case"},
                                 {"2001:db8:0:1:0:0:0:1", 7, "2001:db8:0:1::1", 0,
                                  "only the longest run of zeros is compressed"},
                                 {"::ffff:192.0.2.1", 443, "::ffff:192.0.2.1", 0,
                                  "an IPv4-mapped address keeps its dotted tail"},
                                 {"fe80::1%lo", 9, "fe80::1%lo", 1, "a zone by interface name"},
                                 {"fe80::1%1", 9, "fe80::1%lo", 1, "a zone by index prints the name"},
                         }),
                         [](const ::testing::TestParamInfo<assign6_case>& info) {
                             return "case_" + std::to_string(info.index);
                         });

TEST(sockaddress6, no_ipv6_address_throws_the_same_text_and_keeps_the_record) {
    const char* hosts[] = {
            "127.0.0.1",         // IPv4 text is no IPv6 address, and no name
            "::1 ",              // one blank too many
            "1:2:3:4:5:6:7:8:9", // nine groups
            "fe80::1%",          // an empty zone
            "fe80::1%nosuchif9", // a zone that names no interface
            "[::1]",             // brackets belong to URLs, not to addresses
            "nosuch.invalid.",
            "",
    };
    for (const char* host : hosts) {
        SCOPED_TRACE(std::string("[") + host + "]");
        address6 a;
        // A valid address goes in first, as in the IPv4 test, so that a partly written record
        // would be noticed after the throw.
        a.assign("2001:db8::5", 99);
        try {
            a.assign(host, 80);
            ADD_FAILURE() << "no sockaddress_error";
        } catch (const vexa::sockaddress_error& e) {
            EXPECT_STREQ(e.what(), (std::string(host) + ": Non-existent address or service").c_str());
        }
        EXPECT_EQ(a.ipaddr(), "2001:db8::5");
        EXPECT_EQ(a.port(), 99);
    }
}

TEST(sockaddress6, ipv6_text_is_no_ipv4_address) {
    // The third text contains an IPv4 address, but it is not unpacked: an IPv6 text stays an error
    // for an IPv4 record.
    for (const char* host : {"::1", "2001:db8::1", "::ffff:192.0.2.1"}) {
        SCOPED_TRACE(host);
        address a;
        EXPECT_THROW(a.assign(host, 80), vexa::sockaddress_error);
    }
}

TEST(sockaddress6, assign_all_and_assign_any) {
    const auto all = address6::assign_all("2001:db8::7", 80);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].ipaddr(), "2001:db8::7");
    EXPECT_EQ(all[0].port(), 80);
    address6 any;
    any.assign("2001:db8::7", 1);
    // The address becomes the wildcard of the family and the port is replaced, while the family
    // stays set. That differs from a default record, which prints the same text but has family 0.
    EXPECT_EQ(any.assign_any(5).ipaddr(), "::");
    EXPECT_EQ(any.port(), 5);
    EXPECT_EQ(any.record().sin6_family, 10);
    address four;
    four.assign("192.0.2.9", 1);
    EXPECT_EQ(four.assign_any(6).ipaddr(), "0.0.0.0");
    EXPECT_EQ(four.record().sin_family, 2);
}

// The same kind of text is fine for assign, which needs no name for it. A look-up has to find a
// name, and when it finds none the resolver stays empty.
TEST(resolver6, numeric_text_is_a_reverse_lookup) {
    resolver6 r;
    // Nothing names 2001:db8::1 (documentation prefix): a reverse look-up that finds nothing.
    EXPECT_FALSE(r.lookup("2001:db8::1"));
    EXPECT_TRUE(r.addresses().empty());
    EXPECT_EQ(r.length(), 0);
}

// One private /etc/hosts for the look-ups of both families and the family a host follows.
const char* const both_hosts = "127.0.0.1 localhost\n"
                               "::1 localhost ip6-localhost\n"
                               "10.9.8.7 both.test dual\n"
                               "2001:db8::7 both.test\n"
                               "2001:db8::8 both.test\n"
                               "2001:db8::6 six.test six-alias\n"
                               "2001:db8::5 six.test\n"
                               "10.9.8.1 four.test\n";

struct family_case {
    const char* host;
    const char* four; // lookup_and_assign<2>
    const char* six;  // lookup_and_assign<10>
    // The family resolve_host settles on, as the text "2" or "10", or the error message when the
    // name has neither.
    const char* family_of;
};

TEST(resolver6, names_with_one_or_both_families) {
    // For both.test each family reports just its own lines: the alias dual stands on the IPv4 line
    // only and is missing from the IPv6 answer. resolve_host gives 2 for it, so IPv4 wins when a
    // name has both, and 10 comes out only where there is no IPv4 answer.
    const family_case cases[] = {
            {"both.test", "1|both.test|4|dual,|10.9.8.7,|10.9.8.7",
             "1|both.test|16||2001:db8::7,2001:db8::8,|2001:db8::7", "2"},
            {"six.test", "0||0|||six.test: Non-existent address or service",
             "1|six.test|16|six-alias,|2001:db8::6,2001:db8::5,|2001:db8::6", "10"},
            {"four.test", "1|four.test|4||10.9.8.1,|10.9.8.1",
             "0||0|||four.test: Non-existent address or service", "2"},
            // glibc's files back end answers an IPv4 look-up of a name on the ::1 line with 127.0.0.1.
            {"ip6-localhost", "1|localhost|4|ip6-localhost,|127.0.0.1,|127.0.0.1",
             "1|localhost|16|ip6-localhost,|::1,|::1", "2"},
            {"::1", "0||0|||::1: Non-existent address or service", "1|localhost|16|ip6-localhost,|::1,|::1",
             "10"},
            {"127.0.0.1", "1|localhost|4||127.0.0.1,|127.0.0.1",
             "0||0|||127.0.0.1: Non-existent address or service", "2"},
            {"none.invalid", "0||0|||none.invalid: Non-existent address or service",
             "0||0|||none.invalid: Non-existent address or service",
             "none.invalid: Non-existent address or service"},
    };
    for (const family_case& c : cases) {
        SCOPED_TRACE(c.host);
        std::string skip;
        const std::string got = run_with_hosts(
                both_hosts,
                [&c] {
                    // resolve_host runs inside the child too, because only there does /etc/hosts
                    // have the contents of this test.
                    std::string family;
                    try {
                        family = std::to_string(vexa::resolve_host(c.host).family);
                    } catch (const vexa::sockaddress_error& e) {
                        family = e.what();
                    }
                    return lookup_and_assign<2>(c.host) + "\n" + lookup_and_assign<10>(c.host) + "\n" +
                           family;
                },
                skip);
        // The skip leaves the whole test, not just this round; a system that refuses the namespace
        // once would refuse it for the other rows as well.
        if (!skip.empty()) GTEST_SKIP() << skip;
        EXPECT_EQ(got, std::string(c.four) + "\n" + c.six + "\n" + c.family_of);
    }
}

TEST(resolver6, assign_all_keeps_the_resolver_order) {
    std::string skip;
    const std::string got = run_with_hosts(
            both_hosts,
            [] {
                std::string out;
                // Only the two IPv6 lines of both.test may appear, in file order; its IPv4 address
                // is left out although it comes first in the file.
                for (const address6& a : address6::assign_all("both.test", 80))
                    out += a.ipaddr() + ":" + std::to_string(a.port()) + ",";
                return out;
            },
            skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(got, "2001:db8::7:80,2001:db8::8:80,");
}

} // namespace

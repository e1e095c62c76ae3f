// ctest label: root
// pairgap's look-up of a host name against a name server of the test's own: one look-up for the
// run, and a look-up that could not be made told apart from a name that does not exist.

#include "pairgap/samples.hpp"
#include "support/case_name.hpp"
#include "support/name_server.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct lookup_case {
    const char* why;
    std::string host;
    bool silent; // the server never answers
    int status;
    std::string err;
    std::vector<std::string> queries; // "NAME TYPE": 1 is A, 28 AAAA
};

void PrintTo(const lookup_case& c, std::ostream* os) {
    *os << c.why;
}

const lookup_case lookup_cases[] = {
        {"a name the server knows is looked up once", "probe.test", false, 0, "", {"probe.test 1"}},
        {"a server that never answers is a temporary failure, asked once",
         "probe.test",
         true,
         255,
         "probe.test: Temporary failure in name resolution\n",
         {"probe.test 1"}},
        {"a name without an address of either family does not exist",
         "nosuch.test",
         false,
         255,
         "nosuch.test: Non-existent address or service\n",
         {"nosuch.test 1", "nosuch.test 28"}},
};

class lookup : public ::testing::TestWithParam<lookup_case> {};

TEST_P(lookup, once_and_named_for_what_failed) {
    const lookup_case& c = GetParam();
    vexa_test::netns ns;
    const vexa_test::name_server server(ns, {{"probe.test", "127.0.0.1"}}, c.silent);
    const vexa_test::result r =
            vexa_test::run({VEXA_PAIRGAP, c.host, "-n", "6", "-i", "0", "-p", "0", "-t", "1"}, 30, ns.name());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(server.queries(), c.queries);
    EXPECT_EQ(vexa_test::out_echos(ns), c.status == 0 ? 6 : 0);
}

INSTANTIATE_TEST_SUITE_P(pairgap, lookup, ::testing::ValuesIn(lookup_cases),
                         vexa_test::case_name<lookup_case>);

} // namespace

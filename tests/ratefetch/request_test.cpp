// ctest label: unit
// The URL as ratefetch takes it apart: the scheme in any case, credentials noticed so that they
// go nowhere, what to tell a user whose URL is none, and where a redirect's Location leads.

#include "ratefetch/request.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

struct split_case {
    const char* url;
    bool valid;
    bool secure;
    bool credentials;
    const char* host;
    const char* path;
};

TEST(split_url, schemes_and_credentials) {
    const split_case cases[] = {
            {"http://h/p", true, false, false, "h", "p"},
            {"https://h/p/q?x=1#frag", true, true, false, "h", "p/q?x=1"},
            // RFC 3986 3.1: the scheme is case-insensitive.
            {"HTTPS://h/p", true, true, false, "h", "p"},
            {"HtTp://h", true, false, false, "h", ""},
            {"http://user:pw@h/p", true, false, true, "user:pw@h", "p"},
            {"https://user@h/", true, true, true, "user@h", ""},
            {"ftp://h/p", false, false, false, "", ""},
            {"https:/h/p", false, true, false, "", ""},
            {"httpss://h/p", false, false, false, "", ""},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.url);
        const ratefetch::url_parts u = ratefetch::split_url(c.url);
        EXPECT_EQ(u.valid, c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(u.secure, c.secure);
        EXPECT_EQ(u.credentials, c.credentials);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.path, c.path);
    }
}

TEST(mend_url, names_the_url_meant) {
    const struct {
        const char* url;
        const char* mend; // empty: nothing to add
    } cases[] = {
            {"example/x", "did you mean http://example/x?"},
            {"example", "did you mean http://example/?"},
            {"http://::1/x", "an IPv6 address goes in brackets: http://[::1]/x"},
            {"https://fe80::1%eth0/", "an IPv6 address goes in brackets: https://[fe80::1%eth0]/"},
            // Another scheme, or one cut short, is no host to guess.
            {"ftp://example/x", ""},
            {"http:/", ""},
            {"http://[localhost]/x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ratefetch::mend_url(c.url, ratefetch::split_url(c.url)), c.mend);
    }
}

TEST(follow_location, resolves_against_the_url_it_came_from) {
    const struct {
        const char* from;
        const char* location;
        const char* to;
    } cases[] = {
            {"http://a/d/f", "https://b/x", "https://b/x"},
            {"http://a/d/f", "HTTP://b/x", "HTTP://b/x"},
            {"https://a/d/f", "//b/x", "https://b/x"},
            {"http://a/d/f", "/x?y", "http://a/x?y"},
            {"http://a/d/f", "g", "http://a/d/g"},
            {"http://a/f", "g", "http://a/g"},
            {"http://a/", "g", "http://a/g"},
            // A slash in the query is not the path's.
            {"http://a/d/f?q=1/2", "g", "http://a/d/g"},
            {"http://[::1]/d/f", "/x", "http://[::1]/x"},
            {"http://[fe80::1%25eth0]/f", "/x", "http://[fe80::1%25eth0]/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " + " + c.location);
        const ratefetch::url_parts from = ratefetch::split_url(c.from);
        ASSERT_TRUE(from.valid);
        EXPECT_EQ(ratefetch::follow_location(from, c.location), c.to);
    }
}

} // namespace

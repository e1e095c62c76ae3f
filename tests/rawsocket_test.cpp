// ctest label: unit
#include "vexa/net/rawsocket.hpp"

#include "support/descriptors.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using stream_socket = vexa::basic_rawsocket<1, 2, 0>;
using vexa_test::is_open;
using vexa_test::next_free_descriptor;
using vexa_test::wait_readable;

// Construction alone opens no socket; the handle stays at the platform's invalid value until
// open() is called.
TEST(rawsocket, default_has_no_handle) {
    const stream_socket s;
    EXPECT_EQ(s.handle(), vexa::platform::invalid_handle);
}

// The first holder lives on the heap so that delete picks the moment of the last release. The
// number is kept in a plain int, because it must still be probed once no object is left to ask.
TEST(rawsocket, last_copy_closes_the_handle) {
    auto* a = new stream_socket;
    const int fd = a->open();
    ASSERT_TRUE(is_open(fd));
    {
        const stream_socket b(*a);
        stream_socket c;
        c = *a;
        EXPECT_EQ(b.handle(), fd);
        EXPECT_EQ(c.handle(), fd);
    }
    EXPECT_TRUE(is_open(fd)) << "destroying two of three copies closed the handle";
    *a = *a; // self-assignment changes nothing
    EXPECT_EQ(a->handle(), fd);
    EXPECT_TRUE(is_open(fd));
    delete a;
    EXPECT_FALSE(is_open(fd));
}

// Both numbers are declared outside the block, since the last check runs after the three
// destructors.
TEST(rawsocket, close_on_one_copy_closes_for_all_and_nothing_later) {
    int fd = -1;
    int reused = -1;
    {
        stream_socket a;
        fd = a.open();
        stream_socket b(a);
        stream_socket c(b);
        b.close();
        EXPECT_FALSE(is_open(fd));
        EXPECT_EQ(a.handle(), vexa::platform::invalid_handle);
        EXPECT_EQ(c.handle(), vexa::platform::invalid_handle);
        b.close(); // closing twice touches nothing
        // The number is free again; whatever takes it must survive the copies.
        reused = ::dup(0);
        // POSIX dup returns the lowest free number, which should be the one just closed. Without
        // that match, the check after the block would prove nothing about the copies.
        ASSERT_EQ(reused, fd);
    }
    EXPECT_TRUE(is_open(reused)) << "a released copy closed a descriptor it no longer owned";
    ::close(reused);
}

// Calling open() on a sharing copy detaches it first: b gets a fresh handle while a keeps the old
// one.
TEST(rawsocket, open_on_a_copy_leaves_the_others_their_handle) {
    stream_socket a;
    const int old_fd = a.open();
    int new_fd = -1;
    {
        stream_socket b(a);
        new_fd = b.open();
        EXPECT_NE(new_fd, old_fd);
        EXPECT_EQ(a.handle(), old_fd);
        EXPECT_TRUE(is_open(old_fd));
        EXPECT_TRUE(is_open(new_fd));
    }
    EXPECT_FALSE(is_open(new_fd)) << "b was the only owner of its new handle";
    EXPECT_TRUE(is_open(old_fd));
    // Assigning over the only owner closes it.
    a = stream_socket();
    EXPECT_FALSE(is_open(old_fd));
    EXPECT_EQ(a.handle(), vexa::platform::invalid_handle);
}

// Both objects already share one handle here, so neither assignment may drop the count to zero on
// its way.
TEST(rawsocket, assignment_between_holders_of_one_counter) {
    stream_socket a;
    const int fd = a.open();
    stream_socket b(a);
    b = a;
    a = b;
    // A copy that goes leaves the handle to the others.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    { const stream_socket gone(b); }
    EXPECT_TRUE(is_open(fd));
    EXPECT_EQ(a.handle(), fd);
}

} // namespace

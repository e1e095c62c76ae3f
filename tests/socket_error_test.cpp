// ctest label: unit
#include "vexa/net/socket_error.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <stdexcept>
#include <type_traits>

namespace {

// One row holds the two constructor arguments and the text they must produce: operation, a colon
// and a space, then the C library's words for the code.
struct error_case {
    const char* operation;
    int code;
    const char* what;
};

TEST(socket_error, what_is_operation_then_the_c_library_text) {
    const error_case cases[] = {
            // glibc has no text for this code and writes "Unknown error" with the number.
            {"connect", 123456, "connect: Unknown error 123456"},
            {"connect", ECONNREFUSED, "connect: Connection refused"},
            {"select", EINTR, "select: Interrupted system call"},
            {"open", EPERM, "open: Operation not permitted"},
            {"socket", EMFILE, "socket: Too many open files"},
            {"select", 0, "select: Success"},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.what);
        const vexa::socket_error e(c.operation, c.code);
        EXPECT_STREQ(e.what(), c.what);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_STREQ(e.operation(), c.operation);
        // Reads the text through the base class, as a handler for std::runtime_error would, which
        // must give the same string.
        const std::runtime_error& base = e;
        EXPECT_STREQ(base.what(), c.what);
    }
}

TEST(socket_error, copy_outlives_the_original) {
    static_assert(std::is_base_of<std::runtime_error, vexa::socket_error>::value, "");
    // Declared outside the block because the original is destroyed at its closing brace. Only then
    // do the checks show that the copy's text does not rest on the original's storage.
    vexa::socket_error* copy = nullptr;
    {
        const vexa::socket_error original("connect", ECONNRESET);
        // Kept, not thrown. NOLINTNEXTLINE(bugprone-throw-keyword-missing)
        copy = new vexa::socket_error(original);
    }
    EXPECT_STREQ(copy->what(), "connect: Connection reset by peer");
    EXPECT_EQ(copy->code(), ECONNRESET);
    delete copy;
}

} // namespace

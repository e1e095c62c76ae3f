// ctest label: unit
#include "vexa/text/printable.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

// Runs a table of inputs through vexa::printable and compares each result with the escaped text
// expected, from plain ASCII to control bytes and backslashes.
struct row {
    std::string text;
    std::string shown;
    const char* why;
};

TEST(printable, escapes_what_a_terminal_would_obey) {
    // The explicit length 3 keeps the text after the NUL, and "2J" is a separate literal because
    // \x9b would otherwise take the 2 as another hex digit.
    const row rows[] = {
            {"example.org", "example.org", "printable text stays as it was"},
            {"", "", "empty"},
            {" ~", " ~", "blank and tilde, the ends of printable ASCII"},
            {"\x1b[31mred", "\\x1b[31mred", "an escape sequence loses its escape byte"},
            {"a\tb\nc\rd", "a\\tb\\nc\\rd", "tab, line feed and carriage return by their names"},
            {std::string("a\0b", 3), "a\\x00b", "a NUL inside the text"},
            {"\x7f\x1f", "\\x7f\\x1f", "DEL and the last control byte"},
            {"\xc2\x9b"
             "2J",
             "\\xc2\\x9b2J", "bytes above ASCII, here a C1 control in UTF-8"},
            {"a\\x1b", "a\\\\x1b", "a backslash doubled: typed text never reads as an escape"},
    };
    for (const row& r : rows) {
        // A mismatch doesn't stop the loop, so this trace tells which row failed.
        SCOPED_TRACE(r.why);
        EXPECT_EQ(vexa::printable(r.text), r.shown);
    }
}

} // namespace

// ctest label: unit
#include "vexa/text/formatter.hpp"

#include "vexa/text/lexical_cast.hpp"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

using formatter = vexa::basic_formatter<char>;

// One table entry: the text wanted, the call that makes it, and a label for the trace. Holding the
// call as a function delays the formatting until the loop runs it, so an exception or mismatch
// falls under that row's label.
struct row {
    std::string expected;
    std::function<std::string()> run;
    const char* why;
};

// Feeds no argument, so str() shows what the constructor alone produces from the format, including
// a null one.
std::string once(const char* format) {
    return formatter(format).str();
}

// Feeds the arguments to one formatter from left to right, an order that a braced initializer list
// guarantees. Casting each result to void keeps an overloaded comma out of play, and the 0 gives
// the list its int. An empty pack makes an empty list.
template<class... Args>
std::string fmt(const char* format, const Args&... args) {
    formatter f(format);
    (void)std::initializer_list<int>{((void)(f % args), 0)...};
    return f.str();
}

TEST(basic_formatter, conversions) {
    const double inf = std::numeric_limits<double>::infinity();
    // Each lambda builds its own formatter, so no row depends on another. A row worth tracing is
    // "50% off %d" with 8 and 9: "% o" is a blank flag plus octal, so 8 prints as "10", "ff "
    // follows as text and 9 fills %d, giving "5010ff 9".
    const row rows[] = {
            {"plain text", [] { return once("plain text"); }, "no introducers"},
            {"plain text", [] { return fmt("plain text", 1, "x", 2.5); }, "extra arguments ignored"},
            {"100% of 5", [] { return fmt("100%% of %d", 5); }, "doubled introducer"},
            {"50%", [] { return fmt("%d%%", 50); }, "doubled introducer after a conversion"},
            {"10.0.0.1:80 establish", [] { return fmt("%s:%d establish", "10.0.0.1", 80); }, "report line"},
            {"2.5", [] { return fmt("%d", 2.5); }, "the letter does not change the type"},
            {"65", [] { return fmt("%c", 65); }, "an int to %c prints digits"},
            {"-1", [] { return fmt("%u", -1); }, "an int to %u stays signed"},
            {"5", [] { return fmt("% d", 5); }, "a blank flag shows nothing"},
            {"+5", [] { return fmt("%+d", 5); }, "plus flag"},
            {"00042", [] { return fmt("%05d", 42); }, "zero fill"},
            {"00-42", [] { return fmt("%05d", -42); }, "zeros before the sign"},
            {"00+42", [] { return fmt("%+05d", 42); }, "zeros before the plus sign"},
            {"42   ", [] { return fmt("%-05d", 42); }, "minus before zero: the zero is width"},
            {"   42", [] { return fmt("%5-d", 42); }, "a minus after the width is passed over"},
            {"42   |", [] { return fmt("%-5d|", 42); }, "left-justified"},
            {"a 1 b ", [] { return fmt("a %d b %d c", 1); }, "too few arguments"},
            {"3.14", [] { return fmt("%.2lf", 3.14159); }, "precision in fixed notation"},
            {"2.3", [] { return fmt("%.1lf", 2.26); }, "one digit"},
            {"  1.500", [] { return fmt("%7.3lf", 1.5); }, "width and precision"},
            {"   -3.1416|", [] { return fmt("%10.4f|", -3.14159); }, "negative with width"},
            {"1.500", [] { return fmt("%0.3f", 1.5); }, "zero flag then precision"},
            {"1.500000", [] { return fmt("%5.f", 1.5); }, "a dot without digits keeps precision 6"},
            {"1.000000", [] { return fmt("%f", 1.0); }, "fixed default precision"},
            {"0xff", [] { return fmt("%#x", 255); }, "show base hexadecimal"},
            {"FF", [] { return fmt("%X", 255); }, "upper-case hexadecimal"},
            {"0XFF", [] { return fmt("%#X", 255); }, "upper-case base"},
            {"ffffffff", [] { return fmt("%x", -1); }, "negative int in hexadecimal"},
            {"10", [] { return fmt("%o", 8); }, "octal"},
            {"010", [] { return fmt("%#o", 8); }, "show base octal"},
            {"1.234500e+03", [] { return fmt("%e", 1234.5); }, "scientific"},
            {"1.234500E+03", [] { return fmt("%E", 1234.5); }, "upper-case scientific"},
            {"0.5", [] { return fmt("%g", 0.5); }, "general notation"},
            {"1e+06", [] { return fmt("%g", 1e6); }, "general notation, stream default"},
            {"     abc|", [] { return fmt("%8s|", "abc"); }, "bare width on a string"},
            {"abcdef", [] { return fmt("%.2s", std::string("abcdef")); }, "precision does not cut strings"},
            {"7", [] { return fmt("%.2d", 7); }, "precision does not pad integers"},
            {"5010ff 9", [] { return fmt("50% off %d", 8, 9); }, "'o' of off ends the specification"},
            {"", [] { return fmt("%5", 1, 2); }, "no conversion letter"},
            {"abc", [] { return fmt("abc%5", 1); }, "no conversion letter after text"},
            {"abc", [] { return fmt("abc%", 1, 2); }, "lone introducer at the end"},
            {"", [] { return fmt("%", 1); }, "lone introducer alone"},
            {"5", [] { return fmt("%*d", 5); }, "asterisk ignored"},
            {"5", [] { return fmt("%ld", 5L); }, "length letter ignored"},
            {"00001 2", [] { return fmt("%05d %d", 1, 2); }, "settings do not carry over"},
            {"ff 255", [] { return fmt("%x %d", 255, 255); }, "base does not carry over"},
            {"inf INF nan",
             [inf] { return fmt("%f %E %g", inf, inf, std::numeric_limits<double>::quiet_NaN()); },
             "special values as the stream writes them"},
            {"", [] { return once(nullptr); }, "null format"},
            {"2.00 sec  12.346 Mbps ( from 10.0.0.1:80 )",
             [] { return fmt("%.2lf sec %7.3lf Mbps ( from %s:%d )", 2.0, 12.3456, "10.0.0.1", 80); },
             "throughput line"},
            {"10.0.0.1:80 close ( 1.50 sec 0.125 Mbytes 0.667 Mbps )",
             [] {
                 // The arguments mix std::string, unsigned and double, and 0.6666667 is rounded to
                 // 0.667 rather than cut.
                 return fmt("%s:%d close ( %.2lf sec %.3lf Mbytes %.3lf Mbps )", std::string("10.0.0.1"), 80u,
                            1.5, 0.125, 0.6666667);
             },
             "close line"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(r.expected, r.run());
    }
}

TEST(basic_formatter, oversized_width_or_precision_throws_and_keeps_the_result) {
    // Each format starts with "ab ", so the text before the bad conversion shows what the result
    // holds after the throw.
    const char* formats[] = {
            "ab %99999999999d",  // width beyond int
            "ab %.99999999999f", // precision beyond int
            "ab %4097d",         // beyond the padding the stream can do on its stack
            "ab %1.4097f",
    };
    for (const char* format : formats) {
        SCOPED_TRACE(format);
        formatter f(format);
        try {
            // The same double goes to every format, whatever its letter, because it is the width
            // or precision that must be refused, not the argument.
            f % 1.5;
            FAIL() << "no exception";
        } catch (const vexa::bad_lexical_cast& e) {
            EXPECT_STREQ("bad lexical cast", e.what());
            // The type named is int, the type of a width or precision, and not double, the type of
            // the argument.
            EXPECT_EQ(typeid(int), e.target_type());
        }
        EXPECT_EQ("ab ", f.str());
        EXPECT_THROW(f % 1, vexa::bad_lexical_cast); // the conversion is still ahead
        EXPECT_EQ("ab ", f.str());
    }
    // The largest width accepted: 4095 blanks and one digit make 4096 characters, while 4097
    // throws above.
    EXPECT_EQ(std::string(4095, ' ') + "1", fmt("%4096d", 1));
    // The matching limit for precision: "1", the point and 4096 zeros come to 4098 characters.
    EXPECT_EQ(4098u, fmt("%.4096f", 1.0).size());
}

TEST(basic_formatter, chains_by_reference) {
    formatter f("%d-%d");
    // Comparing addresses proves that % returns the formatter itself and not a copy, which is what
    // lets a chain build up one result.
    EXPECT_EQ(&f, &(f % 1));
    // The literal text after a conversion is already in the result before the next argument comes.
    EXPECT_EQ("1-", f.str());
    // The 3 has no conversion left and is dropped.
    f % 2 % 3;
    EXPECT_EQ("1-2", f.str());
}

// Arbitrary format bytes: under the sanitizers a digit run or specification that walks
// past the end shows here.
TEST(basic_formatter, arbitrary_formats_do_no_harm) {
    // A fixed seed makes each run produce the same formats, so a failure can be repeated.
    std::uint32_t state = 777;
    // The introducer is listed three times to make specifications more frequent, and \xff is a
    // negative value where char is signed.
    static const char alphabet[] = "%%%-+ 0#.123456789lxXoeEfFgGcsdiu*\xff";
    for (int round = 0; round < 20000; ++round) {
        std::string format;
        // Lengths run from 0 to 11, so the empty format comes up too.
        const int len = round % 12;
        for (int i = 0; i < len; ++i) {
            // Unsigned arithmetic wraps modulo 2^32, as the generator needs. The index is taken
            // from the upper bits because the low bits of such a generator repeat after short
            // periods.
            state = state * 1103515245u + 12345u;
            format.push_back(alphabet[(state >> 16) % (sizeof alphabet - 1)]);
        }
        formatter f(format.c_str());
        try {
            // Arguments of five types follow each other. A refused width or precision ends the
            // chain early, which is an accepted outcome here.
            f % 1 % -2.5 % "s" % 'c' % 4u;
        } catch (const vexa::bad_lexical_cast&) {}
        // A loose ceiling that still catches runaway padding: 11 characters allow 11 * 2 * 4096 +
        // 64 = 90176, and an empty format allows 64.
        EXPECT_LE(f.str().size(), format.size() * 2 * 4096 + 64);
    }
}

} // namespace

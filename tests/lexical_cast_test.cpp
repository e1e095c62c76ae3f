// ctest label: unit
#include "vexa/text/lexical_cast.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

// Each row is cast from two source types, std::string and const char*, and both must give the same
// int.
struct int_row {
    const char* text;
    int expected;
};

TEST(lexical_cast, int_from_text) {
    const int_row rows[] = {
            {"42", 42},     {"   42", 42}, // leading blanks are skipped
            {"\t\n42", 42}, {"42abc", 42}, // text after the number is ignored
            {"10ms", 10},   {"0x10", 0},   // never hexadecimal
            {"010", 10},                   // never octal
            {"-7", -7},     {"+7", 7},     {"2147483647", INT_MAX}, {"-2147483648", INT_MIN}, {"42 43", 42},
    };
    // The loop goes on after a failed row, and the trace names the text that failed.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.expected, vexa::lexical_cast<int>(std::string(row.text)));
        EXPECT_EQ(row.expected, vexa::lexical_cast<int>(row.text));
    }
}

TEST(lexical_cast, int_failures_throw_with_both_types) {
    const char* rows[] = {
            "",    // nothing to read
            "   ", // only blanks
            "abc", // does not begin a number
            "x42",
            "-",           // a sign alone
            "2147483648",  // one past INT_MAX
            "-2147483649", // one past INT_MIN
            "99999999999999999999",
    };
    for (const char* text : rows) {
        SCOPED_TRACE(text);
        try {
            // The source is wrapped in a std::string because that is the type source_type() is
            // compared with below.
            vexa::lexical_cast<int>(std::string(text));
            // Reached only when the cast returns. ADD_FAILURE does not leave the test, so the
            // remaining rows still run.
            ADD_FAILURE() << "no exception";
        } catch (const vexa::bad_lexical_cast& e) {
            EXPECT_STREQ("bad lexical cast", e.what());
            EXPECT_EQ(typeid(std::string), e.source_type());
            EXPECT_EQ(typeid(int), e.target_type());
        }
    }
}

TEST(lexical_cast, double_from_text) {
    struct row {
        const char* text;
        double expected;
    };
    // Exact comparison works here because every expected value has an exact binary form: 1.5,
    // 1000, -0.25, 5 and 0.5.
    const row rows[] = {
            {"1.5ms", 1.5}, {"1e3", 1000.0}, {" -0.25", -0.25}, {"5", 5.0}, {".5", 0.5},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.expected, vexa::lexical_cast<double>(std::string(r.text)));
    }
    // "e3" has an exponent but no digits before it, and "1e999" is a well-formed number too large
    // for a double. Both must throw rather than give 0 or infinity.
    for (const char* bad : {"", "ms", "e3", "1e999"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(vexa::lexical_cast<double>(std::string(bad)), vexa::bad_lexical_cast);
    }
}

TEST(lexical_cast, string_target_takes_the_whole_text) {
    // Blanks that a numeric target skips belong to the value here: the two in front, the two in
    // the middle and the one at the end all stay.
    EXPECT_EQ("  a b  c ", vexa::lexical_cast<std::string>(std::string("  a b  c ")));
    EXPECT_EQ("two words", vexa::lexical_cast<std::string>("two words"));
    EXPECT_EQ("", vexa::lexical_cast<std::string>(""));
    EXPECT_EQ("42", vexa::lexical_cast<std::string>(42));
    EXPECT_EQ("-42", vexa::lexical_cast<std::string>(-42L));
    // A floating-point source is written in fixed notation, six digits after the point.
    EXPECT_EQ("2.500000", vexa::lexical_cast<std::string>(2.5));
    // The default stream notation would give "1e+06" for this value, so the row fails if fixed
    // notation is lost.
    EXPECT_EQ("1000000.000000", vexa::lexical_cast<std::string>(1e6));
}

TEST(lexical_cast, same_type_is_an_exact_copy) {
    // Six digits after the point would spoil most of these: 1.0 / 3.0 would come back as 0.333333
    // and denorm_min() as 0. For -0.0 the sign shows only in the bits, since -0.0 == 0.0 is true.
    const double values[] = {0.1,
                             -0.0,
                             1.0 / 3.0,
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::max(),
                             1e-300,
                             std::numeric_limits<double>::quiet_NaN()};
    for (double v : values) {
        SCOPED_TRACE(v);
        const double copy = vexa::lexical_cast<double>(v);
        // The bits, not the value: NaN must stay NaN. NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
        EXPECT_EQ(0, std::memcmp(&v, &copy, sizeof v));
    }
    // Through the stream 1e-300 would become "0.000000": the copy must not go through it.
    const std::string text("\0 with a nul and trailing blanks  ", 34);
    // The explicit length of 34 keeps the leading nul; built from the literal alone, text would
    // end there and be empty. std::string compares by length, so the nul and both trailing blanks
    // count.
    EXPECT_EQ(text, vexa::lexical_cast<std::string>(text));
}

TEST(lexical_cast, other_numeric_pairs_go_through_the_stream) {
    EXPECT_EQ(2, vexa::lexical_cast<int>(2.75)); // "2.750000" read as int
    // The int is written as "80" and read back as a double, which is exact for a whole number this
    // small.
    EXPECT_EQ(80.0, vexa::lexical_cast<double>(80));
    EXPECT_EQ(7L, vexa::lexical_cast<long>(std::string("7")));
}

TEST(bad_lexical_cast, is_a_bad_cast_and_an_exception_and_copies_its_types) {
    // The two blocks catch by different base classes, so each proves one step of the inheritance.
    // what() is virtual and still gives the derived text through the base reference.
    try {
        vexa::lexical_cast<double>(std::string("abc"));
        FAIL() << "no exception";
    } catch (const std::bad_cast& e) {
        EXPECT_STREQ("bad lexical cast", e.what());
    }
    try {
        vexa::lexical_cast<int>("abc");
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ("bad lexical cast", e.what());
    }
    // Built directly, without a failed cast. The type_info objects that typeid names live until
    // the program ends, so original and copy can both refer to them.
    const vexa::bad_lexical_cast original(typeid(std::string), typeid(double));
    // The copy is under test. NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const vexa::bad_lexical_cast copy(original);
    EXPECT_EQ(typeid(std::string), copy.source_type());
    EXPECT_EQ(typeid(double), copy.target_type());
    EXPECT_STREQ("bad lexical cast", copy.what());
}

TEST(cast_stream, put_then_get) {
    // The target type comes first and the source type second: this stream takes a std::string in
    // put and gives an int in get.
    vexa::cast_stream<int, std::string> ints;
    ASSERT_TRUE(ints.put("12 34"));
    int value = 0;
    // get succeeds although " 34" is left over, so a caller that wants the whole text used must
    // check that itself.
    ASSERT_TRUE(ints.get(value));
    EXPECT_EQ(12, value);

    vexa::cast_stream<int, std::string> empty;
    ASSERT_TRUE(empty.put(""));
    EXPECT_FALSE(empty.get(value));
    // value still holds the 12 from the first stream, which shows that the failed get on empty
    // text left its argument alone.
    EXPECT_EQ(12, value);

    vexa::cast_stream<std::string, int> text;
    ASSERT_TRUE(text.put(-5));
    std::string s;
    ASSERT_TRUE(text.get(s));
    EXPECT_EQ("-5", s);
}

} // namespace

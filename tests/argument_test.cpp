// ctest label: unit
#include "vexa/text/argument.hpp"

#include "vexa/text/lexical_cast.hpp"

#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;
using option_map = std::map<std::string, strings>;
using argument = vexa::basic_argument<char>;

// Owns writable copies of the words, as a program's argv would be.
struct command_line {
    // The words are copied because argv hands out writable pointers; a const table row could not
    // be exposed that way, and a test's own words stay unchanged.
    explicit command_line(const strings& words) : storage(words) {
        // Pointers are taken after storage has all its strings, since growing the vector later
        // could move them and leave these pointers dangling. For an empty word, &w[0] is the
        // address of its terminating null, so the parser receives an empty C string and not a null
        // pointer.
        for (auto& w : storage) pointers.push_back(&w[0]);
        // A real argv ends with a null pointer that argc does not count. For {"prog", "a"} there
        // are three pointers, while argc() gives 2 because it counts storage.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }
    char** argv() { return pointers.data(); }
    // The pointers below refer to characters in these strings. Adding or resizing a word after
    // construction breaks that link, and a copied command_line would still point into the object
    // it was copied from.
    strings storage;
    std::vector<char*> pointers;
};

// The command_line is destroyed on return while callers go on querying the result, so the tests
// rely on argument keeping nothing that points into argv.
argument parse(const strings& words) {
    command_line line(words);
    return argument(line.argc(), line.argv());
}

// Each row compares the complete result of one parse. For "prog a -vh b c", a becomes a parameter,
// v and h are stored without values, and b ends the parse, so neither b nor c shows up anywhere.
TEST(basic_argument, parsing) {
    struct row {
        strings words;
        strings params;
        // An option with an empty list was present without a value, which differs from an option
        // missing from the map. The map ignores the order in which options were typed, but the
        // order of the values within one option counts.
        option_map options;
        const char* why;
    };
    const row rows[] = {
            {{"prog"}, {}, {}, "nothing after the head"},
            {{"prog", "a", "b"}, {"a", "b"}, {}, "plain parameters only"},
            {{"prog", "a", "-v", "b"}, {"a"}, {{"v", {"b"}}}, "an option takes the word after it"},
            {{"prog", "a", "-vh", "b", "c"},
             {"a"},
             {{"v", {}}, {"h", {}}},
             "a cluster of flags; parsing stops at the next plain word"},
            {{"prog", "-i10"}, {}, {{"i", {}}, {"1", {}}, {"0", {}}}, "no value attached to a short option"},
            {{"prog", "-i", "10", "20"}, {}, {{"i", {"10", "20"}}}, "every later plain word is a value"},
            {{"prog", "-i", "10", "-i", "20"}, {}, {{"i", {"10", "20"}}}, "values of a repeated option"},
            {{"prog", "-i", "10", "host"}, {}, {{"i", {"10", "host"}}}, "parameters must come first"},
            {{"prog", "--interval", "7"}, {}, {{"interval", {"7"}}}, "long option"},
            {{"prog", "---x", "1"}, {}, {{"x", {"1"}}}, "any number of prefix characters"},
            {{"prog", "--interval=10"}, {}, {{"interval=10", {}}}, "no equals-sign values"},
            {{"prog", "-i", "-5"}, {}, {{"i", {}}, {"5", {}}}, "a negative number is an option"},
            {{"prog", "-v", "-v"}, {}, {{"v", {}}}, "a flag given twice adds nothing"},
            {{"prog", "-a-b"}, {}, {{"a", {}}, {"-", {}}, {"b", {}}}, "a cluster takes every character"},
            {{"prog", "-ab", "-c", "x"},
             {},
             {{"a", {}}, {"b", {}}, {"c", {"x"}}},
             "an option after a cluster collects again"},
            {{"prog", "--V", "-v"}, {}, {{"V", {}}, {"v", {}}}, "names are case-sensitive"},
            {{"prog", "-vh", "b", ""}, {}, {{"v", {}}, {"h", {}}}, "words after the stop are not looked at"},
    };
    // The trace adds the row's reason to a failure message, and the EXPECT checks do not stop the
    // loop, so one run reports all the rows that fail.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        const argument args = parse(r.words);
        // The head is the first word itself, so a row must hold at least one word for this index
        // to be valid.
        EXPECT_EQ(r.words[0], args.head());
        EXPECT_EQ(r.params, args.params());
        // Comparing whole maps also catches an option that should not be there, such as a value
        // word taken for a name.
        EXPECT_EQ(r.options, args.options());
        EXPECT_EQ('-', args.prefix());
    }
}

// The constructor throws while parsing, so these rows yield no object to inspect and the message
// is the entire result. A word made of prefix characters alone is quoted in it, while an empty
// word has a message of its own.
TEST(basic_argument, unparsable_words_throw_out_of_range) {
    struct row {
        strings words;
        const char* what;
    };
    // The last row holds two bad words, "--" and then an empty one, and expects the message for
    // "--": words are judged from left to right and the first bad one ends the parse. An empty
    // word is an error only if parsing gets that far, unlike the one after the stop in the table
    // above.
    const row rows[] = {
            {{"prog", "a", "-"}, "invalid argument: -"},
            {{"prog", "a", "--"}, "invalid argument: --"},
            {{"prog", "---"}, "invalid argument: ---"},
            {{"prog", "a", ""}, "empty argument"},
            {{"prog", "-i", ""}, "empty argument"},
            {{"prog", ""}, "empty argument"},
            {{"prog", "-n", "2", "--", ""}, "invalid argument: --"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A try block is used in place of EXPECT_THROW because the text of the exception is
        // compared as well as its type.
        try {
            parse(r.words);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
            // addresses.
            EXPECT_STREQ(r.what, e.what());
        }
    }
}

TEST(basic_argument, degenerate_vectors) {
    // With a count of 0 there is no head to read, so a null argv must be accepted and the head
    // comes out empty.
    const argument none(0, nullptr);
    EXPECT_EQ("", none.head());
    EXPECT_TRUE(none.params().empty());
    char* null_head[] = {nullptr, nullptr};
    // A null pointer in the head's place counts as an empty head and does not throw.
    const argument headless(1, null_head);
    EXPECT_EQ("", headless.head());
    char prog[] = "prog";
    // Here the count of 2 claims a second word but its pointer is null. After the head, a null is
    // refused with the same exception type as an unparsable word.
    char* with_null[] = {prog, nullptr};
    EXPECT_THROW(argument(2, with_null), std::out_of_range);
}

// A list of names matches if at least one of them was given as an option, with or without a value.
// Empty names between commas are skipped, so "h,,help" still finds help, while ",,," holds no name
// at all.
TEST(basic_argument, exists) {
    // This parses into the parameter a, the options i and help without values, and x with the
    // value 1. That is why "x" is found and "a", a parameter, is not.
    const argument args = parse({"prog", "a", "-i", "--help", "-x", "1"});
    struct row {
        const char* names;
        bool expected;
    };
    const row rows[] = {
            {"i,interval", true}, {"h,help", true}, {"help", true},  {"x", true},       {"v,verbose", false},
            {"", false},          {",", false},     {",,,", false},  {"h,,help", true}, {",,i", true},
            {"I", false},         {"a", false},     {"\\\\", false}, // an empty quoted name
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.names);
        EXPECT_EQ(r.expected, args.exists(r.names));
        // The names may come as a C string or as a std::string, and both forms must give the same
        // answer.
        EXPECT_EQ(r.expected, args.exists(std::string(r.names)));
    }
    // The cast gives the null the type of a C string; a null list of names matches nothing.
    EXPECT_FALSE(args.exists(static_cast<const char*>(nullptr)));
}

// Names are tried from left to right, and each one that has a value overwrites the target. With
// "i,interval" and "-i 5 --interval 7" the target becomes 5 and then 7; swapping the options on
// the command line still ends with 7.
TEST(basic_argument, assign) {
    struct row {
        strings words;
        const char* names;
        double expected;
        const char* why;
    };
    const row rows[] = {
            {{"prog", "a"}, "i,interval", -1.0, "absent: default kept"},
            {{"prog", "a", "-i"}, "i,interval", -1.0, "present without value: default kept"},
            {{"prog", "a", "-i", "5"}, "i,interval", 5.0, "short name"},
            {{"prog", "a", "--interval", "7"}, "i,interval", 7.0, "long name"},
            {{"prog", "a", "-i", "5", "--interval", "7"}, "i,interval", 7.0, "later alternative wins"},
            {{"prog", "a", "--interval", "7", "-i", "5"},
             "i,interval",
             7.0,
             "order of the names decides, not order on the command line"},
            {{"prog", "a", "-i", "10", "-i", "20"}, "i", 10.0, "first value of a name wins"},
            {{"prog", "a", "-i", "10ms"}, "i", 10.0, "trailing text is ignored"},
            {{"prog", "a", "-i", "2.5"}, "", -1.0, "no names"},
            {{"prog", "a", "-i", "2.5"}, ",,", -1.0, "only commas"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        argument args = parse(r.words);
        // No row has -1 as a value, so finding it afterwards proves that the target was left
        // alone.
        double target = -1.0;
        // The addresses are compared to show that assign returns the very object it was called on,
        // which chained calls depend on.
        EXPECT_EQ(&args, &args.assign(r.names, target));
        EXPECT_EQ(r.expected, target);
        // A second target starts from the default again, so a std::string call that stored nothing
        // could not hide behind the first result.
        double again = -1.0;
        args.assign(std::string(r.names), again);
        EXPECT_EQ(r.expected, again);
    }
}

TEST(basic_argument, assign_chains_typed_targets) {
    argument args = parse({"prog", "host", "-i", "0.5", "-l", "1458", "-n", "3", "-s", "a b"});
    double interval = 1.0, timeout = 2.0;
    int length = 64, count = 10;
    std::string text;
    // The type of each target selects the conversion: "0.5" is read as a double, "1458" as an int,
    // and "a b" is kept whole, blank included. No -t or --timeout was given, so timeout keeps its
    // 2.0 and the chain carries on.
    args.assign("i,interval", interval)
            .assign("l,length", length)
            .assign("n", count)
            .assign("t,timeout", timeout)
            .assign("s", text);
    EXPECT_EQ(0.5, interval);
    EXPECT_EQ(1458, length);
    EXPECT_EQ(3, count);
    EXPECT_EQ(2.0, timeout);
    EXPECT_EQ("a b", text);
}

TEST(basic_argument, failed_conversion_keeps_the_target_and_propagates) {
    argument args = parse({"prog", "-i", "abc"});
    int target = 42;
    try {
        args.assign("i,interval", target);
        // FAIL leaves the test at once, so the checks after the block run only when the expected
        // exception was caught.
        FAIL() << "no exception";
    } catch (const vexa::bad_lexical_cast& e) {
        EXPECT_STREQ("bad lexical cast", e.what());
        EXPECT_EQ(typeid(int), e.target_type());
    }
    EXPECT_EQ(42, target);
    // An earlier alternative may already have been stored.
    argument both = parse({"prog", "-i", "5", "--interval", "x"});
    EXPECT_THROW(both.assign("i,interval", target), vexa::bad_lexical_cast);
    // The target held 42, was set to 5 by -i, and then "x" under interval threw. A caller that
    // catches the exception cannot assume that its default survived.
    EXPECT_EQ(5, target);
}

enum class kind { real, integer, text };
// Selects whether outcome calls read with a check on the value or without one.
enum class range { any, not_negative };

// What read gives, as one line: "value|spelled|text", or the what() of the option_error.
template<class T>
std::string outcome(const argument& args, const char* names, T fallback, range r) {
    try {
        // T{} is 0 for the numbers and an empty string for text, so one lambda compiles for each
        // type. Both branches must yield the same type for the conditional expression to be valid.
        const auto got = r == range::any ? args.read(names, fallback)
                                         : args.read(names, fallback, [](const T& v) { return v >= T{}; });
        std::ostringstream line;
        // For "-i -.5" this writes "-0.5|-i|-.5": the value as the stream prints it, the option as
        // typed, and the word as typed. A fallback has neither option nor word, hence "-1||".
        line << got.value << '|' << got.spelled << '|' << got.text;
        return line.str();
    } catch (const vexa::option_error& e) {
        // The prefix keeps an error apart from a normal result. Exceptions of other types are not
        // caught here and make the test fail.
        return std::string("option_error: ") + e.what();
    }
}

TEST(basic_argument, read) {
    struct row {
        const char* why;
        strings words;
        const char* names;
        kind type;
        range r;
        const char* expected;
    };
    // Unlike the options map, read accepts a negative number directly after a lone option as its
    // value: "-i -5 7" gives -5 for i, and 7 for the option named 5. All given names are
    // converted, so "-i x1 --interval 5" is an error, but the range is applied to the winner
    // alone, so "-i -5 --interval 2" gives 2.
    const row rows[] = {
            {"absent: the fallback", {"prog", "a"}, "i,interval", kind::real, range::any, "-1||"},
            {"no value: the fallback", {"prog", "a", "-i"}, "i,interval", kind::real, range::any, "-1||"},
            {"a flag has no value", {"prog", "a", "-v"}, "v,verbose", kind::integer, range::any, "-1||"},
            {"a flag in a cluster", {"prog", "a", "-vh"}, "h", kind::integer, range::any, "-1||"},
            {"no value after a cluster", {"prog", "a", "-vi", "5"}, "i", kind::real, range::any, "-1||"},
            {"short name", {"prog", "a", "-i", "5"}, "i,interval", kind::real, range::any, "5|-i|5"},
            {"long name",
             {"prog", "a", "--interval", "7"},
             "i,interval",
             kind::real,
             range::any,
             "7|--interval|7"},
            {"spelled as typed",
             {"prog", "a", "---interval", "7"},
             "i,interval",
             kind::real,
             range::any,
             "7|---interval|7"},
            {"later alternative wins",
             {"prog", "a", "-i", "5", "--interval", "7"},
             "i,interval",
             kind::real,
             range::any,
             "7|--interval|7"},
            {"order of the names decides, not the command line",
             {"prog", "a", "--interval", "7", "-i", "5"},
             "i,interval",
             kind::real,
             range::any,
             "7|--interval|7"},
            {"first value of a name wins",
             {"prog", "a", "-i", "10", "-i", "20"},
             "i",
             kind::real,
             range::any,
             "10|-i|10"},
            {"only the first value is read",
             {"prog", "a", "-n", "5", "-n", "abc"},
             "n",
             kind::integer,
             range::any,
             "5|-n|5"},
            {"a value after the first word is not read",
             {"prog", "a", "-i", "10", "20"},
             "i",
             kind::real,
             range::any,
             "10|-i|10"},
            {"a negative number is the value",
             {"prog", "a", "-n", "-3"},
             "n",
             kind::integer,
             range::any,
             "-3|-n|-3"},
            {"a negative first value wins",
             {"prog", "a", "-n", "-3", "-n", "2"},
             "n",
             kind::integer,
             range::any,
             "-3|-n|-3"},
            {"a negative later value does not",
             {"prog", "a", "-n", "2", "-n", "-3"},
             "n",
             kind::integer,
             range::any,
             "2|-n|2"},
            {"a negative fraction",
             {"prog", "a", "--interval", "-0.5"},
             "i,interval",
             kind::real,
             range::any,
             "-0.5|--interval|-0.5"},
            {"a negative fraction without its zero",
             {"prog", "a", "-i", "-.5"},
             "i",
             kind::real,
             range::any,
             "-0.5|-i|-.5"},
            {"a negative number with trailing text",
             {"prog", "a", "-n", "-5x"},
             "n",
             kind::integer,
             range::any,
             "-5|-n|-5x"},
            {"a negative number after a cluster is not a value",
             {"prog", "a", "-vi", "-5"},
             "i",
             kind::real,
             range::any,
             "-1||"},
            {"nor after a value", {"prog", "a", "-i", "10", "-5"}, "i", kind::real, range::any, "10|-i|10"},
            {"and is an option of its own",
             {"prog", "a", "-i", "-5", "7"},
             "5",
             kind::real,
             range::any,
             "7|-5|7"},
            {"an option is not a value", {"prog", "a", "-i", "-v"}, "i", kind::real, range::any, "-1||"},
            {"a long option is not a value", {"prog", "a", "-i", "--5"}, "i", kind::real, range::any, "-1||"},
            {"-inf is a cluster", {"prog", "a", "-i", "-inf"}, "i", kind::real, range::any, "-1||"},
            {"-. is an option", {"prog", "a", "-i", "-."}, "i", kind::real, range::any, "-1||"},
            {"a negative value refused by the range",
             {"prog", "a", "-i", "-5"},
             "i,interval",
             kind::real,
             range::not_negative,
             "option_error: invalid value for -i: -5"},
            {"the range sees the winner only",
             {"prog", "a", "-i", "-5", "--interval", "2"},
             "i,interval",
             kind::real,
             range::not_negative,
             "2|--interval|2"},
            {"the range checks the winner as spelled",
             {"prog", "a", "-i", "2", "--interval", "-2"},
             "i,interval",
             kind::integer,
             range::not_negative,
             "option_error: invalid value for --interval: -2"},
            {"the fallback is not checked", {"prog", "a"}, "i", kind::real, range::not_negative, "-1||"},
            {"0 is in range", {"prog", "a", "-i", "0"}, "i", kind::real, range::not_negative, "0|-i|0"},
            {"no number",
             {"prog", "a", "-i", "abc"},
             "i,interval",
             kind::real,
             range::any,
             "option_error: invalid value for -i: abc"},
            {"no number under the losing name",
             {"prog", "a", "-i", "x1", "--interval", "5"},
             "i,interval",
             kind::real,
             range::any,
             "option_error: invalid value for -i: x1"},
            {"no number under the winning name",
             {"prog", "a", "-i", "5", "--interval", "x1"},
             "i,interval",
             kind::real,
             range::any,
             "option_error: invalid value for --interval: x1"},
            {"trailing text is ignored",
             {"prog", "a", "-n", "10ms"},
             "n",
             kind::integer,
             range::any,
             "10|-n|10ms"},
            {"an int takes the whole part",
             {"prog", "a", "-n", "2.5"},
             "n",
             kind::integer,
             range::any,
             "2|-n|2.5"},
            {"beyond an int",
             {"prog", "a", "-n", "2147483648"},
             "n",
             kind::integer,
             range::any,
             "option_error: invalid value for -n: 2147483648"},
            {"the largest int",
             {"prog", "a", "-n", "2147483647"},
             "n",
             kind::integer,
             range::any,
             "2147483647|-n|2147483647"},
            {"a fraction is no int",
             {"prog", "a", "-n", ".5"},
             "n",
             kind::integer,
             range::any,
             "option_error: invalid value for -n: .5"},
            {"a text is the whole word",
             {"prog", "a", "-s", "a b"},
             "s",
             kind::text,
             range::any,
             "a b|-s|a b"},
            {"no names", {"prog", "a", "-i", "2.5"}, "", kind::real, range::any, "-1||"},
            {"only commas", {"prog", "a", "-i", "2.5"}, ",,", kind::real, range::any, "-1||"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        const argument args = parse(r.words);
        // The table holds the type as a run-time value, and this switch turns it into the template
        // argument of outcome. A new kind needs its own case, or its rows would be compared with
        // nothing.
        switch (r.type) {
        case kind::real:
            EXPECT_EQ(r.expected, outcome(args, r.names, -1.0, r.r));
            break;
        case kind::integer:
            EXPECT_EQ(r.expected, outcome(args, r.names, -1, r.r));
            break;
        case kind::text:
            // The fallback is built as a std::string because a bare literal would make T a const
            // char pointer.
            EXPECT_EQ(r.expected, outcome(args, r.names, std::string("-1"), r.r));
            break;
        }
    }
}

} // namespace

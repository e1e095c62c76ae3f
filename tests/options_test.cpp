// ctest label: unit
#include "vexa/text/options.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;
using vexa::value_kind;

// A table with one of each kind: a real with a unit and alternatives, an integer over the whole
// int range, one refusing its low end, and flags.
const vexa::option_table& table() {
    // Built on the first call and then shared by the tests as a const reference. The fields run:
    // names, kind, unit, low end, high end, whether the low end itself is refused, default text,
    // help text, and last whether the option repeats. Only t refuses its low end and only H,header
    // repeats. Tests look an option up by its full names string, so changing one here means
    // changing it there.
    static const vexa::option_table t(
            "prog", {
                            {"i,interval", value_kind::real, "ms", 0, 1e6, false, "100", "wait"},
                            {"n", value_kind::integer, "", -2147483648.0, 2147483647.0, false, "10", "count"},
                            {"l,length", value_kind::integer, "bytes", 0, 65527, false, "1450", "size"},
                            {"t", value_kind::real, "s", 0, 10, true, "", "limit"},
                            {"v,verbose", value_kind::flag, "", 0, 0, false, "", "talk"},
                            {"json", value_kind::flag, "", 0, 0, false, "", "lines"},
                            {"H,header", value_kind::text, "", 0, 0, false, "", "a line", true},
                    });
    return t;
}

struct parsed {
    explicit parsed(strings words) : storage(std::move(words)) {
        // The program name must go in before any pointer is taken: inserting can move the strings,
        // and with them the characters the pointers refer to. The words {"h", "-i", "10"} become
        // prog, h, -i, 10.
        storage.insert(storage.begin(), "prog");
        // The loop variable is a reference, so each pointer leads into storage itself and not into
        // a copy that ends with the iteration.
        for (auto& w : storage) pointers.push_back(&w[0]);
        // Ends the array with a null pointer, as argv does in main.
        pointers.push_back(nullptr);
        // The count comes from storage, not from pointers, which has one entry more for the
        // closing null. Three words give a count of 4 and five pointers.
        args.reset(new vexa::basic_argument<char>(static_cast<int>(storage.size()), pointers.data()));
    }
    // The order of the members matters: they are destroyed in reverse, so args goes first, then
    // the pointers it was given, then the text they lead to. The unique_ptr also keeps the struct
    // from being copied, which would leave pointers into another object's strings.
    strings storage;
    std::vector<char*> pointers;
    std::unique_ptr<vexa::basic_argument<char>> args;
};

// Values are read whole: the option's own unit may follow the number, nothing else may.
TEST(option_table, reads_values_whole_and_in_range) {
    struct row {
        strings words;
        const char* names;
        double value; // when error is empty
        const char* error;
    };
    // Limits are tried on both sides: -l takes 65527 and refuses 65528, and -t takes 10 but
    // refuses 0, its excluded low end. An integer must be plain decimal digits with an optional
    // sign, so 1e1 and 3.9 fail for -n, while 2.5e2 is a good real for -i. The message uses the
    // name as typed, --length or -l, not the names string of the table.
    const row rows[] = {
            {{"h", "-i", "10"}, "i,interval", 10, ""},
            {{"h", "-i", "10ms"}, "i,interval", 10, ""},
            {{"h", "-i", "2.5e2"}, "i,interval", 250, ""},
            {{"h", "-i", "0"}, "i,interval", 0, ""},
            {{"h", "-i", "10x"}, "i,interval", 0, "invalid value for -i: 10x"},
            {{"h", "-i", "10 ms"}, "i,interval", 0, "invalid value for -i: 10 ms"},
            {{"h", "-i", "ms"}, "i,interval", 0, "invalid value for -i: ms"},
            {{"h", "-i", " 5"}, "i,interval", 0, "invalid value for -i:  5"},
            {{"h", "-i", "0x10"}, "i,interval", 0, "invalid value for -i: 0x10"},
            {{"h", "-i", "inf"}, "i,interval", 0, "invalid value for -i: inf"},
            {{"h", "-i", "nan"}, "i,interval", 0, "invalid value for -i: nan"},
            {{"h", "-i", "1e400"}, "i,interval", 0, "invalid value for -i: 1e400"},
            {{"h", "-i", "-0.5"}, "i,interval", 0, "invalid value for -i: -0.5"},
            {{"h", "-i", "1000001"}, "i,interval", 0, "invalid value for -i: 1000001"},
            // A later alternative wins; only the winner meets the range, every value the check.
            {{"h", "-i", "-5", "--interval", "7"}, "i,interval", 7, ""},
            {{"h", "-i", "5x", "--interval", "7"}, "i,interval", 0, "invalid value for -i: 5x"},
            {{"h", "-n", "-3"}, "n", -3, ""},
            {{"h", "-n", "2147483647"}, "n", 2147483647, ""},
            {{"h", "-n", "-2147483648"}, "n", -2147483648.0, ""},
            {{"h", "-n", "2147483648"}, "n", 0, "invalid value for -n: 2147483648"},
            {{"h", "-n", "1e1"}, "n", 0, "invalid value for -n: 1e1"},
            {{"h", "-n", "0x10"}, "n", 0, "invalid value for -n: 0x10"},
            {{"h", "-n", "3.9"}, "n", 0, "invalid value for -n: 3.9"},
            {{"h", "-n", "5ms"}, "n", 0, "invalid value for -n: 5ms"},
            // What a terminal would take for a command is escaped.
            {{"h", "-n", "5\n\x1b[2J"}, "n", 0, "invalid value for -n: 5\\n\\x1b[2J"},
            {{"h", "-l", "100bytes"}, "l,length", 100, ""},
            {{"h", "-l", "65527"}, "l,length", 65527, ""},
            {{"h", "--length", "65528"}, "l,length", 0, "invalid value for --length: 65528"},
            {{"h", "-l", "0x10"}, "l,length", 0, "invalid value for -l: 0x10"},
            {{"h", "-t", "0"}, "t", 0, "invalid value for -t: 0"},
            {{"h", "-t", "10s"}, "t", 10, ""},
            {{"h", "-t", "10.001"}, "t", 0, "invalid value for -t: 10.001"},
    };
    for (const row& r : rows) {
        std::string line;
        for (const auto& w : r.words) line += w + " ";
        SCOPED_TRACE(line);
        const parsed p(r.words);
        // The kind in the table decides whether read is called with an int or a double default.
        const bool integer = table().spec(r.names).kind == value_kind::integer;
        try {
            // Both branches end up as a double, which holds every 32-bit int exactly, so the rows
            // at both ends of the int range can be compared without rounding.
            const double got = integer ? table().read(*p.args, r.names, 0).value
                                       : table().read(*p.args, r.names, 0.0).value;
            // A row that should have failed but was read lands here with a non-empty error and
            // fails. The reverse case, a good row that throws, fails in the handler, where the
            // message is compared with an empty string.
            EXPECT_EQ(std::string(r.error), "");
            EXPECT_EQ(got, r.value);
        } catch (const vexa::option_error& e) {
            EXPECT_EQ(std::string(e.what()), r.error);
        }
    }
    // The default when the option is absent is the caller's.
    const parsed none({"h"});
    EXPECT_EQ(table().read(*none.args, "i,interval", 100.0).value, 100.0);
    // spelled stays empty because no word on the command line named the option.
    EXPECT_TRUE(table().read(*none.args, "i,interval", 100.0).spelled.empty());
}

TEST(option_table, refuses_names_it_does_not_declare) {
    const parsed p({"h", "-x"});
    // -x is on the command line, yet asking for it is a mistake in the program, not in the user's
    // input, so it is a logic_error and not an option_error.
    EXPECT_THROW(table().given(*p.args, "x"), std::logic_error);
    // One of the alternatives is not enough: the lookup needs the whole string "i,interval".
    EXPECT_THROW(table().read(*p.args, "interval", 0.0), std::logic_error);
    // A declared option that is absent gives false and does not throw.
    EXPECT_TRUE(table().given(*p.args, "v,verbose") == false);
}

// A flag is given by an option word or a cluster; a negative number taken as a valued option's
// value names none of its digits.
TEST(option_table, given_counts_no_word_taken_as_a_value) {
    struct row {
        strings words;
        const char* names;
        bool given;
    };
    const row rows[] = {
            {{"h", "-v"}, "v,verbose", true},
            {{"h", "--verbose"}, "v,verbose", true},
            {{"h", "-jv"}, "v,verbose", true},
            {{"h", "-n", "-6"}, "v,verbose", false},
            {{"h", "-n", "-2147483648"}, "v,verbose", false},
            {{"h", "-i", "-1"}, "v,verbose", false},
            {{"h", "-i", "-.5"}, "v,verbose", false},
            // After a flag a negative number is no value: its digits are flags again.
            {{"h", "-v", "-6"}, "j,json", false},
            {{"h", "--json", "-v"}, "v,verbose", true},
            {{"h", "-n", "-6", "-v"}, "v,verbose", true},
            {{"h", "-n", "-3", "-vj"}, "v,verbose", true},
            // The value is spent: a second negative number is an option of its own.
            {{"h", "-n", "-3", "-v"}, "n", true},
            {{"h", "-n"}, "n", true},
    };
    const vexa::option_table digits("prog", {{"n", value_kind::integer, "", -1e9, 1e9, false, "", "count"},
                                             {"i", value_kind::real, "", -1e9, 1e9, false, "", "wait"},
                                             {"v,verbose", value_kind::flag, "", 0, 0, false, "", "talk"},
                                             {"j,json", value_kind::flag, "", 0, 0, false, "", "lines"},
                                             {"6", value_kind::flag, "", 0, 0, false, "", "IPv6"},
                                             {"4", value_kind::flag, "", 0, 0, false, "", "IPv4"}});
    for (const row& r : rows) {
        std::string line;
        for (const auto& w : r.words) line += w + " ";
        SCOPED_TRACE(line);
        const parsed p(r.words);
        EXPECT_EQ(digits.given(*p.args, r.names), r.given);
    }
    // The words of the row where a flag's digits are read: -6 and -4 of a negative value are not.
    const parsed count({"h", "-n", "-2147483648"});
    EXPECT_FALSE(digits.given(*count.args, "4"));
    EXPECT_FALSE(digits.given(*count.args, "6"));
    const parsed after_flag({"h", "-v", "-6"});
    EXPECT_TRUE(digits.given(*after_flag.args, "6"));
    const parsed twice({"h", "-n", "-6", "-6"});
    EXPECT_TRUE(digits.given(*twice.args, "6"));
}

// Every word that the program will not use is named as typed, in command-line order.
TEST(option_table, names_every_word_it_will_not_use) {
    struct row {
        strings words;
        strings lines;
    };
    // Which value wins depends on the spelling. Under one name the first value is kept: in -i 10
    // -i 20 the 20 is ignored. Between two names the later one wins: in -i 5 --interval 7 the 5 is
    // ignored. A bare -i draws a warning, but not when a second -i supplies the value. A negative
    // number is a value after -n, which takes one, and an unknown option after the flag -v. The
    // leading h is an expected argument and draws no warning.
    const row rows[] = {
            {{"h", "-v", "-i", "10", "--json"}, {}},
            {{"h", "-vl", "-n", "-3"}, {"ignoring -l in -vl: it takes a value"}},
            {{"h", "extra", "more", "-v"}, {"ignoring extra argument extra", "ignoring extra argument more"}},
            {{"h", "--bogus", "-x"}, {"ignoring unknown option --bogus", "ignoring unknown option -x"}},
            {{"h", "-o", "out.bin", "-v"}, {"ignoring unknown option -o out.bin"}},
            {{"h", "y\nz", "--x\x1b]0;t\a"},
             {"ignoring extra argument y\\nz", "ignoring unknown option --x\\x1b]0;t\\x07"}},
            {{"h", "-i0"}, {"ignoring -i0: did you mean -i 0?"}},
            {{"h", "-n-3"}, {"ignoring -n-3: did you mean -n -3?"}},
            {{"h", "-json"}, {"ignoring -json: did you mean --json?"}},
            {{"h", "-vx"}, {"ignoring unknown option -x in -vx"}},
            {{"h", "--interval=10"}, {"ignoring unknown option --interval=10 (did you mean --interval 10?)"}},
            {{"h", "-v", "6"}, {"ignoring 6: -v takes no value"}},
            {{"h", "--verbose", "6", "7"},
             {"ignoring 6: --verbose takes no value", "ignoring 7: --verbose takes no value"}},
            {{"h", "-i"}, {"ignoring -i: it takes a value"}},
            {{"h", "-i", "-i", "5"}, {}},
            {{"h", "-i", "10", "20"}, {"ignoring 20 after -i: -i 10 is read"}},
            {{"h", "-i", "10", "-i", "20"}, {"ignoring 20 after -i: -i 10 is read"}},
            {{"h", "-i", "5", "--interval", "7"}, {"ignoring 5 after -i: --interval 7 is read"}},
            {{"h", "-n", "-3", "4"}, {"ignoring 4 after -3"}},
            {{"h", "-v", "-3"}, {"ignoring unknown option -3"}},
            // After a cluster the parse reads nothing more.
            {{"h", "-vv", "6", "-n", "4"}, {"ignoring 6 -n 4: nothing after -vv is read"}},
            {{"h", "x", "-i0", "y", "-n"},
             {"ignoring extra argument x", "ignoring -i0: did you mean -i 0?",
              "ignoring y -n: nothing after -i0 is read"}},
    };
    for (const row& r : rows) {
        std::string line;
        for (const auto& w : r.words) line += w + " ";
        SCOPED_TRACE(line);
        const parsed p(r.words);
        // The vectors are compared whole, so a missing, extra or reordered warning fails the row,
        // and an empty list means that nothing may be reported.
        EXPECT_EQ(table().warnings(*p.args), r.lines);
    }
}

// The first word typed after an option: moved first where the parse reads it as no option's
// value, the other words kept in order and quoted as a shell reads them back.
TEST(option_table, moves_the_first_word_typed_after_an_option) {
    struct row {
        strings words; // without a first word
        const char* moved;
    };
    const auto dotted = [](const std::string& w) { return w.find('.') != std::string::npos; };
    const row rows[] = {
            {{"-v", "a.b"}, "prog a.b -v"},                         // after a flag
            {{"-n", "6", "a.b", "--json"}, "prog a.b -n 6 --json"}, // after an option's value
            {{"--bogus", "a.b"}, "prog a.b --bogus"},               // after an option of no one's
            {{"-vv", "a.b", "-n", "4"}, "prog a.b -vv -n 4"},       // dropped after a cluster
            {{"-H", "x: y", "a.b"}, "prog a.b -H 'x: y'"},
            {{"-H", "it's", "a.b"}, "prog a.b -H 'it'\\''s'"},
            {{"-H", "\x1b[2J", "a.b"}, "prog a.b -H '\\x1b[2J'"},
            {{"-i", "1.5"}, ""}, // the value the option reads stays
            {{"-v", "ab"}, ""},  // nothing passes the program's test
            {{}, ""},
    };
    for (const row& r : rows) {
        std::string line;
        for (const auto& w : r.words) line += w + " ";
        SCOPED_TRACE(line);
        const parsed p(r.words);
        EXPECT_EQ(table().first_moved(*p.args, dotted), r.moved);
    }
}

// A repeating option: the value after each word naming it counts, in command-line order, under
// either name; a second value after one word is named as ignored, and so is a cluster's letter.
TEST(option_table, repeats_take_a_value_each_time) {
    // The three values come from -H, --header and the second -H. The word e follows d with no name
    // before it, so it is dropped. In -vH the H gets no value because letters in a cluster cannot
    // take one, and f after the cluster is not read.
    const parsed p({"h", "-H", "a: b", "--header", "c", "-v", "-H", "d", "e", "-vH", "f"});
    EXPECT_EQ(table().all_values(*p.args, "H,header"), (strings{"a: b", "c", "d"}));
    EXPECT_EQ(table().warnings(*p.args),
              (strings{"ignoring e after -H", "ignoring -H in -vH: it takes a value",
                       "ignoring f: nothing after -vH is read"}));
}

TEST(option_table, help_lists_names_unit_range_and_default) {
    // The text follows the table's order and fields. A number shows as # and a text value as TEXT.
    // For n no range is printed, as its limits are those of int itself; for t the excluded low end
    // turns "0 to 10" into "above 0, at most 10". An empty default prints nothing, and 1e6 appears
    // as 1e+06. The help column starts at the same place on each line, so a longer name or unit
    // can shift them all.
    EXPECT_EQ(table().help(), "\nall options:\n"
                              "  -i, --interval # (ms)   wait; 0 to 1e+06; default 100\n"
                              "  -n #                    count; default 10\n"
                              "  -l, --length # (bytes)  size; 0 to 65527; default 1450\n"
                              "  -t # (s)                limit; above 0, at most 10\n"
                              "  -v, --verbose           talk\n"
                              "  --json                  lines\n"
                              "  -H, --header TEXT       a line\n");
}

} // namespace

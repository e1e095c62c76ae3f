#include "vexa/argument.hpp"

#include "vexa/lexical_cast.hpp"

#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;
using option_map = std::map<std::string, strings>;
using argument = vexa::basic_argument<char>;

// Owns writable copies of the words, as a program's argv would be.
struct command_line {
    explicit command_line(const strings& words) : storage(words) {
        for (auto& w : storage) pointers.push_back(&w[0]);
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }
    char** argv() { return pointers.data(); }
    strings storage;
    std::vector<char*> pointers;
};

argument parse(const strings& words) {
    command_line line(words);
    return argument(line.argc(), line.argv());
}

TEST(basic_argument, parsing) {
    struct row {
        strings words;
        strings params;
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
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        const argument args = parse(r.words);
        EXPECT_EQ(r.words[0], args.head());
        EXPECT_EQ(r.params, args.params());
        EXPECT_EQ(r.options, args.options());
        EXPECT_EQ('-', args.prefix());
    }
}

TEST(basic_argument, unparsable_words_throw_out_of_range) {
    struct row {
        strings words;
        const char* what;
    };
    const row rows[] = {
            {{"prog", "a", "-"}, "vexa::basic_argument: argument 2 has no option name"},
            {{"prog", "a", "--"}, "vexa::basic_argument: argument 2 has no option name"},
            {{"prog", "---"}, "vexa::basic_argument: argument 1 has no option name"},
            {{"prog", "a", ""}, "vexa::basic_argument: argument 2 is empty"},
            {{"prog", "-i", ""}, "vexa::basic_argument: argument 2 is empty"},
            {{"prog", ""}, "vexa::basic_argument: argument 1 is empty"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        try {
            parse(r.words);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(r.what, e.what());
        }
    }
}

TEST(basic_argument, degenerate_vectors) {
    const argument none(0, nullptr);
    EXPECT_EQ("", none.head());
    EXPECT_TRUE(none.params().empty());
    char* null_head[] = {nullptr, nullptr};
    const argument headless(1, null_head);
    EXPECT_EQ("", headless.head());
    char prog[] = "prog";
    char* with_null[] = {prog, nullptr};
    EXPECT_THROW(argument(2, with_null), std::out_of_range);
}

TEST(basic_argument, exists) {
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
        EXPECT_EQ(r.expected, args.exists(std::string(r.names)));
    }
    EXPECT_FALSE(args.exists(static_cast<const char*>(nullptr)));
}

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
        double target = -1.0;
        EXPECT_EQ(&args, &args.assign(r.names, target));
        EXPECT_EQ(r.expected, target);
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
        FAIL() << "no exception";
    } catch (const vexa::bad_lexical_cast& e) {
        EXPECT_STREQ("bad lexical cast", e.what());
        EXPECT_EQ(typeid(int), e.target_type());
    }
    EXPECT_EQ(42, target);
    // An earlier alternative may already have been stored.
    argument both = parse({"prog", "-i", "5", "--interval", "x"});
    EXPECT_THROW(both.assign("i,interval", target), vexa::bad_lexical_cast);
    EXPECT_EQ(5, target);
}

} // namespace

// ctest label: unit
#include "vexa/text/tokenizer.hpp"

#include "vexa/text/separators.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tokens = std::vector<std::string>;
using comma_tokenizer = vexa::basic_tokenizer<vexa::escape_separator<char>>;

// A policy that claims a token at every call without consuming anything: the tokenizer
// alone must then walk the text, one character per round, and stop at its end.
struct lazy_separator {
    int* resets;
    int* calls;
    void reset() { ++*resets; }
    template<class It>
    bool operator()(It& next, It last, std::string& dest) {
        ++*calls;
        if (next == last) return false;
        dest = std::string(1, *next);
        return true;
    }
};

TEST(basic_tokenizer, steps_one_character_after_each_token_and_stops_at_the_end) {
    int resets = 0, calls = 0;
    vexa::basic_tokenizer<lazy_separator> t("abc", lazy_separator{&resets, &calls});
    EXPECT_EQ((tokens{"a", "b", "c"}), t.tokens());
    EXPECT_EQ(1, resets);
    EXPECT_EQ(4, calls); // the last call, at the end, ends the split
    t.assign(std::string("xy"));
    EXPECT_EQ((tokens{"x", "y"}), t.tokens());
    EXPECT_EQ(2, resets);
}

TEST(basic_tokenizer, empty_text_keeps_the_previous_tokens) {
    comma_tokenizer t("a,b");
    ASSERT_EQ(2u, t.size());
    EXPECT_EQ((tokens{"a", "b"}), t.assign(std::string()));
    EXPECT_EQ(2u, t.size());
    // The iterator form always rebuilds, even for an empty range.
    const std::string empty;
    EXPECT_TRUE(t.assign(empty.begin(), empty.end()).empty());
    comma_tokenizer fresh((std::string()));
    EXPECT_EQ(0u, fresh.size());
}

TEST(basic_tokenizer, assign_replaces_the_tokens) {
    comma_tokenizer t("a,b,c");
    EXPECT_EQ((tokens{"x"}), t.assign(std::string("x")));
    const std::string text = "skip,p,q";
    EXPECT_EQ((tokens{"p", "q"}), t.assign(text.begin() + 5, text.end()));
    EXPECT_EQ((tokens{"ski"}), t.assign(text.begin(), text.begin() + 3));
}

TEST(basic_tokenizer, access) {
    const comma_tokenizer t("h,help");
    ASSERT_EQ(2u, t.size());
    EXPECT_EQ("h", t[0]);
    EXPECT_EQ("help", t.at(1));
    try {
        t.at(2);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ("vexa::basic_tokenizer: token index out of range", e.what());
    }
    EXPECT_EQ((tokens{"h", "help"}), tokens(t.begin(), t.end()));
}

TEST(basic_tokenizer, int_tokens_convert_through_lexical_cast) {
    std::vector<int> values;
    const std::string text = "10,20ms,30";
    auto next = text.begin();
    vexa::escape_separator<char> sep;
    int dest = 0;
    while (sep(next, text.end(), dest)) {
        values.push_back(dest);
        if (next == text.end()) break;
        ++next;
    }
    EXPECT_EQ((std::vector<int>{10, 20, 30}), values);
}

} // namespace

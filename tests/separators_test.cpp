// ctest label: unit
#include "vexa/text/separators.hpp"

#include "vexa/text/lexical_cast.hpp"
#include "vexa/text/tokenizer.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using tokens = std::vector<std::string>;
using escape = vexa::escape_separator<char>;
using format = vexa::format_separator<char>;

// One table entry; why and text go into SCOPED_TRACE, so a failing row names itself although the
// loop checks them all on one line.
struct row {
    std::string text;
    tokens expected;
    const char* why;
};

// With no second argument the default separator applies, which drops empty tokens unless quoting
// or an escape produced them.
tokens split(const std::string& text, const escape& sep = escape()) {
    return vexa::basic_tokenizer<escape>(text, sep).tokens();
}

// Here the pattern comes first and the text second. A literal or null first argument picks this
// overload, as it needs no conversion to std::string.
tokens split(const char* pattern, const std::string& text) {
    return vexa::basic_tokenizer<format>(text, format(pattern)).tokens();
}

// The roles are easy to swap: in this class the backslash toggles quoting and the double quote
// makes the next character literal.
TEST(escape_separator, default_sets) {
    const escape sep;
    EXPECT_EQ(",", sep.delimiters());
    EXPECT_EQ("\\", sep.quotes());  // the backslash quotes
    EXPECT_EQ("\"", sep.escapes()); // the double quote escapes
    EXPECT_FALSE(sep.keep_empty());
}

TEST(escape_separator, default_splits) {
    // Seen without C++ escaping, the row with two backslashes is a,\\,b: the first opens quoting,
    // the second closes it, and the empty token between them is kept. In \a"\,b\,c the double
    // quote protects the second backslash, so quoting lasts through the first comma and ends
    // before the second, giving a\,b and c.
    const row rows[] = {
            {"h,help", {"h", "help"}, "plain list"},
            {"n", {"n"}, "one name"},
            {"a,,b", {"a", "b"}, "runs of delimiters give no empty token"},
            {",a,", {"a"}, "leading and trailing delimiters"},
            {",,,", {}, "only delimiters"},
            {"a\\,b\\,c", {"a,b", "c"}, "backslash quotes the first comma; both are dropped"},
            {"a\",b", {"a,b"}, "double quote escapes the comma"},
            {"a,\\\\,b", {"a", "", "b"}, "an empty quoted token survives keep_empty false"},
            {"\\a,b", {"a,b"}, "quoting left open runs to the end"},
            {"a\"\"b", {"a\"b"}, "an escaped escape is kept"},
            {"a\"\\b", {"a\\b"}, "an escaped quote does not switch quoting"},
            {"\\a\"\\,b\\,c", {"a\\,b", "c"}, "escapes still work while quoting"},
            {"ab\"", {"ab"}, "an escape at the end escapes nothing and is dropped"},
            {"\"", {""}, "a lone escape gives one empty token"},
            {"a,\"", {"a", ""}, "a lone escape after a delimiter"},
            {"a b , c", {"a b ", " c"}, "blanks are ordinary characters"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.expected, split(r.text));
    }
    EXPECT_TRUE(split("").empty());
}

TEST(escape_separator, keep_empty) {
    // The fourth argument turns keep_empty on. Each unquoted delimiter then ends a token, even an
    // empty one, but the end of input adds none: two commas give two empty tokens, not three.
    const escape sep(",", "\\", "\"", true);
    const row rows[] = {
            {"a,,b", {"a", "", "b"}, "the empty token between two delimiters"},
            {",a", {"", "a"}, "an empty token before a leading delimiter"},
            {"a,", {"a"}, "no empty token after a final delimiter"},
            {",", {""}, "a lone delimiter"},
            {",,", {"", ""}, "two delimiters"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.expected, split(r.text, sep));
    }
}

TEST(escape_separator, other_sets) {
    const escape sep(" ;", "'", "^");
    // The semicolon ends a, and the empty token before the following blank is dropped. The single
    // quotes keep the blank and semicolon of b c;d, and ^ keeps the blank in e f.
    EXPECT_EQ((tokens{"a", "b c;d", "e f"}), split("a; 'b c;d' e^ f", sep));
}

TEST(format_separator, url_pattern) {
    // Text before the first %s must match or the result is empty; text after a %s ends that field.
    // Blanks are skipped while a literal is being matched, but return to the field if the match
    // then fails, which is why ex ample keeps its blank and the one before the slash in the
    // next-to-last blank case does not.
    const row rows[] = {
            {"http://example/index.html", {"example", "index.html"}, "host and path"},
            {"http://example/dir/page.html",
             {"example", "dir/page.html"},
             "the last field has no terminator and takes the rest"},
            {"http://example/", {"example"}, "input ends after the terminator"},
            {"http://example", {"example"}, "no path at all"},
            {"https://example/x", {}, "opening literal does not match"},
            {"HTTP://example/x", {}, "literals are case-sensitive"},
            {"http:/", {}, "input ends inside the opening literal"},
            {"http://", {}, "input ends right after the opening literal"},
            {"http:///x", {"", "x"}, "empty host"},
            {"http://example /x", {"example", "x"}, "blank before the terminator is skipped"},
            {" http ://example/x", {"example", "x"}, "blanks inside the opening literal are skipped"},
            {"http://ex ample/x", {"ex ample", "x"}, "blanks of a failed match stay in the field"},
            {"http://example/a b", {"example", "a b"}, "the last field keeps its blanks"},
            {"x", {}, "nothing like the pattern"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.expected, split("http://%s/%s", r.text));
    }
}

TEST(format_separator, other_patterns) {
    // Unlike row, this carries the pattern too, since it changes from case to case.
    struct pattern_row {
        const char* pattern;
        std::string text;
        tokens expected;
        const char* why;
    };
    // In %2s%s on abcdef the width ends the first field after ab, and c starts the next. In %d:%s
    // the conversion begun by the first percent runs on to the s, so the whole pattern is one
    // field without a terminator and takes 1:2 entire.
    const pattern_row rows[] = {
            {"x=%s;%s", "x=5;y", {"5", "y"}, "literal before and between"},
            {"%s%%%s", "a%b", {"a", "b"}, "a doubled percent is a literal percent"},
            {"%5s/%s", "ab/cd", {"ab", "cd"}, "terminator before the width is used up"},
            {"%2s%s", "abcdef", {"ab", "cdef"}, "a used-up width loses no character"},
            {"%3s", "abcdef", {"abc"}, "width with the pattern then used up"},
            {"%0s%s", "abc", {"", "bc"}, "a zero width takes nothing"},
            {"%s/", "a/b", {"a"}, "pattern used up: the rest is not split"},
            {"%s/%s", "ab cd/ef", {"ab cd", "ef"}, "blanks before a failed match are kept"},
            {"%s::%s", "a:b::c", {"a:b", "c"}, "a partial match is kept in the field"},
            {"%s::%s", "a:", {"a"}, "input ends inside the terminator"},
            {"%d:%s", "1:2", {"1:2"}, "only s ends a conversion, so d:% are flags"},
            {"%s %s", "a b", {"a", "b"}, "a blank terminator matches a blank"},
            {"%s  x", "a     x", {"a"}, "blanks in the literal need blanks, extra ones are skipped"},
            {"%s", "", {}, "empty input"},
            {"", "abc", {}, "empty pattern"},
            {"%", "abc", {}, "a lone percent ends the split"},
            {"ab%", "abc", {}, "a lone percent after a literal"},
            {"%5", "abc", {}, "a conversion without its letter"},
            {"%s%", "abc", {"abc"}, "a lone percent as terminator is no literal"},
            {"%%", "%x", {}, "a literal percent and no conversion"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        SCOPED_TRACE(std::string(r.pattern) + " on " + r.text);
        EXPECT_EQ(r.expected, split(r.pattern, r.text));
    }
}

TEST(format_separator, every_split_starts_at_the_beginning_of_the_pattern) {
    // The separator remembers how far it is in its pattern. The second assign would fail on the
    // opening literal, or split wrongly, if that position were carried over from the first text.
    vexa::basic_tokenizer<format> t("http://a/b", format("http://%s/%s"));
    EXPECT_EQ((tokens{"a", "b"}), t.tokens());
    EXPECT_EQ((tokens{"c", "d/e"}), t.assign(std::string("http://c/d/e")));
    // The tokenizer can also build its separator straight from a pattern.
    const vexa::basic_tokenizer<format> from_text(std::string("k=v"), "%s=%s");
    EXPECT_EQ((tokens{"k", "v"}), from_text.tokens());
    // A copy owns its pattern and position.
    format original(std::string("%s-%s"));
    format copy(original);
    std::string text = "x-y";
    // The separator is called by hand here, one field per call, without a tokenizer around it.
    auto next = text.begin();
    std::string dest;
    ASSERT_TRUE(original(next, text.end(), dest));
    EXPECT_EQ("x", dest);
    copy.reset();
    auto other = text.begin();
    // Emptied so that the x checked below must come from the copy and not from the original's
    // call.
    dest.clear();
    ASSERT_TRUE(copy(other, text.end(), dest));
    EXPECT_EQ("x", dest);
    EXPECT_EQ("%s-%s", copy.format());
    EXPECT_EQ("s", copy.types());
    EXPECT_TRUE(copy.skipws());
}

TEST(format_separator, width_too_large_for_int_throws) {
    // The width is converted to int, and the failed conversion leaves through split. 2147483647,
    // the largest 32-bit int, is still accepted and simply exceeds the three characters present.
    EXPECT_THROW(split("%99999999999s", "abc"), vexa::bad_lexical_cast);
    EXPECT_EQ((tokens{"abc"}), split("%2147483647s", "abc"));
}

// A null pattern behaves like an empty one: no conversion, hence no token.
TEST(format_separator, null_pattern_gives_nothing) {
    EXPECT_TRUE(split(nullptr, "abc").empty());
}

TEST(format_separator, long_runs_of_blanks_stay_linear) {
    // Each blank would otherwise restart a match that skips the whole run.
    const std::string blanks(1 << 20, ' ');
    // The run is 1048576 blanks long. Rescanning its remainder from each blank would take about
    // 5.5 * 10^11 steps; no timer checks this, the test would just hardly finish.
    const tokens got = split("%s/%s", "a" + blanks + "b/c");
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("a" + blanks + "b", got[0]);
    EXPECT_EQ("c", got[1]);
    // Here the input ends while blanks are being skipped in search of the slash, so they are not
    // given back to the field.
    EXPECT_EQ((tokens{"a"}), split("%s/%s", "a" + blanks));
    // A blank terminator matches the first blank at once: the first field is empty and the second
    // gets the rest of the run.
    EXPECT_EQ((tokens{"", blanks.substr(1) + "x"}), split("%s %s", blanks + "x"));
    EXPECT_EQ((tokens{"a" + blanks + "y"}), split("%s  x", "a" + blanks + "y"));
}

// Arbitrary bytes for pattern and input: under the sanitizers any read past the end or
// endless loop shows here.
TEST(separators, arbitrary_bytes_do_no_harm) {
    // A fixed seed makes each run produce the same bytes, so a failure can be repeated.
    std::uint32_t state = 12345;
    auto next_byte = [&state] {
        state = state * 1103515245u + 12345u;
        static const char alphabet[] = "%%s5 /:,\\\"a\0\xff";
        // The upper half of the state is used because the low bits of such a generator repeat
        // after short periods. Subtracting 1 leaves out the literal's own terminator, while the
        // zero byte written inside it can still be drawn.
        return alphabet[(state >> 16) % (sizeof alphabet - 1)];
    };
    for (int round = 0; round < 20000; ++round) {
        std::string pattern, text;
        // Lengths run from 0 to 8 and from 0 to 12. All 117 pairs come up once in 117 consecutive
        // rounds, so 20000 rounds try each at least 170 times.
        const int plen = round % 9, tlen = (round / 9) % 13;
        for (int i = 0; i < plen; ++i) pattern.push_back(next_byte());
        for (int i = 0; i < tlen; ++i) text.push_back(next_byte());
        try {
            // Passing c_str() cuts the pattern at its first zero byte; the text keeps its zero
            // bytes.
            const tokens got = split(pattern.c_str(), text);
            EXPECT_LE(got.size(), text.size());
        } catch (const vexa::bad_lexical_cast&) {}
        const tokens escaped = split(text);
        EXPECT_LE(escaped.size(), text.size());
        // Keeping empty tokens may yield more of them, so the bound is one above the number of
        // bytes.
        EXPECT_LE(split(text, escape(",", "\\", "\"", true)).size(), text.size() + 1);
    }
}

} // namespace

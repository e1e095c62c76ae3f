#pragma once

// The tokenizer's two separator policies: split at delimiters with escapes and quotes, or at the
// literal parts of a pattern such as "http://%s/%s".

#include "vexa/text/lexical_cast.hpp"

#include <cstddef>
#include <string>

namespace vexa {

namespace detail {

template<class Traits, class String>
bool contains(const String& set, typename Traits::char_type c) {
    return Traits::find(set.data(), set.size(), c) != nullptr;
}

template<class CharT>
bool is_decimal_digit(CharT c) {
    // Not std::isdigit: a negative char is undefined behaviour there.
    return c >= CharT('0') && c <= CharT('9');
}

} // namespace detail

// Splits at delimiter characters. A quote character toggles quoting (delimiters become
// ordinary characters), an escape character takes the next character literally; both are
// dropped from the token.
template<class CharT, class Traits = std::char_traits<CharT>>
class escape_separator {
public:
    using string_type = std::basic_string<CharT, Traits>;

    escape_separator()
            : delimiters_(1, CharT(',')), quotes_(1, CharT('\\')), escapes_(1, CharT('"')),
              keep_empty_(false) {}

    escape_separator(const string_type& delimiters, const string_type& quotes, const string_type& escapes,
                     bool keep_empty = false)
            : delimiters_(delimiters), quotes_(quotes), escapes_(escapes), keep_empty_(keep_empty) {}

    // Keeps no state between calls.
    void reset() {}

    template<class It, class Token>
    bool operator()(It& next, It last, Token& dest) {
        bool quoting = false;
        if (next == last) return false;
        if (!keep_empty_) {
            while (detail::contains<Traits>(delimiters_, *next)) {
                ++next;
                if (next == last) return false;
            }
        }
        string_type text;
        while (next != last) {
            const CharT c = *next;
            if (detail::contains<Traits>(quotes_, c)) {
                quoting = !quoting;
            } else if (!quoting && detail::contains<Traits>(delimiters_, c)) {
                break;
            } else {
                if (detail::contains<Traits>(escapes_, c)) {
                    ++next;
                    // An escape character at the very end escapes nothing and is dropped.
                    if (next == last) break;
                }
                text.push_back(*next);
            }
            ++next;
        }
        if (!text.empty()) dest = lexical_cast<Token>(text);
        return true;
    }

    const string_type& delimiters() const { return delimiters_; }
    const string_type& quotes() const { return quotes_; }
    const string_type& escapes() const { return escapes_; }
    bool keep_empty() const { return keep_empty_; }

private:
    string_type delimiters_;
    string_type quotes_;
    string_type escapes_;
    bool keep_empty_;
};

// Cuts a text along a scanning pattern: literal text that must appear in the input, and
// "%s" conversions that each take one field. The literal after a conversion ends its field.
template<class CharT, class Traits = std::char_traits<CharT>>
class format_separator {
public:
    using string_type = std::basic_string<CharT, Traits>;
    using size_type = typename string_type::size_type;

    // Not explicit: a pattern text can stand where the tokenizer expects its separator.
    format_separator(const CharT* format) : format_separator(format ? string_type(format) : string_type()) {}

    format_separator(const string_type& format)
            : percent_(CharT('%')), space_(CharT(' ')), format_(format), types_(1, CharT('s')), skipws_(true),
              pos_(0) {}

    virtual ~format_separator() = default;

    format_separator(const format_separator&) = default;
    format_separator& operator=(const format_separator&) = default;

    void reset() { pos_ = 0; }

    template<class It, class Token>
    bool operator()(It& next, It last, Token& dest) {
        for (;;) {
            if (next == last) return false;
            if (pos_ >= format_.size()) return false;
            if (Traits::eq(format_[pos_], percent_) && pos_ + 1 < format_.size() &&
                !Traits::eq(format_[pos_ + 1], percent_))
                break;
            // Opening literal text; a lone '%' at the end scans as empty and ends the split.
            string_type literal;
            if (!scan_literal(literal)) return false;
            if (!match(literal, next, last)) return false;
            if (next != last) ++next;
        }
        string_type flags;
        if (!scan_conversion(flags)) return false;
        string_type terminator;
        scan_literal(terminator);
        const string_type field = read_field(next, last, flags, terminator);
        if (!field.empty()) dest = lexical_cast<Token>(field);
        return true;
    }

    const string_type& format() const { return format_; }
    const string_type& types() const { return types_; }
    bool skipws() const { return skipws_; }

private:
    bool scan_literal(string_type& text) {
        while (pos_ < format_.size()) {
            if (Traits::eq(format_[pos_], percent_)) {
                if (pos_ + 1 == format_.size()) break;
                if (!Traits::eq(format_[pos_ + 1], percent_)) break;
                ++pos_;
            }
            text.push_back(format_[pos_]);
            ++pos_;
        }
        return !text.empty();
    }

    bool scan_conversion(string_type& flags) {
        ++pos_;
        while (pos_ < format_.size() && !detail::contains<Traits>(types_, format_[pos_])) {
            flags.push_back(format_[pos_]);
            ++pos_;
        }
        if (pos_ >= format_.size()) return false;
        ++pos_;
        return true;
    }

    // On a match `next` rests on the input character that matched the literal's last
    // character, or on `last` when the input ended inside the literal.
    template<class It>
    bool match(const string_type& literal, It& next, It last) const {
        if (literal.empty()) return false;
        size_type i = 0;
        for (;;) {
            if (next == last) return true;
            if (skipws_ && Traits::eq(*next, space_) && !Traits::eq(literal[i], space_)) {
                ++next;
                continue;
            }
            if (!Traits::eq(*next, literal[i])) return false;
            if (++i == literal.size()) return true;
            ++next;
        }
    }

    template<class It>
    string_type read_field(It& next, It last, const string_type& flags, const string_type& terminator) const {
        bool limited = false;
        long long width = 0;
        if (!flags.empty() && detail::is_decimal_digit(flags[0])) {
            limited = true;
            width = lexical_cast<int>(flags);
        }
        string_type field;
        long long count = 0;
        if (limited && width <= 0) return field;
        while (next != last) {
            // A failed match is tried on a copy, so the characters it compared stay in
            // the field: "%s::%s" splits "a:b::c" into "a:b" and "c".
            It probe = next;
            if (!terminator.empty() && match(terminator, probe, last)) {
                next = probe;
                break;
            }
            // A match that failed from a blank fails from every later blank of the same
            // run (they all skip to the same character), so take the run at once; this
            // keeps a long run of blanks from costing quadratic time.
            const bool blank_run = skipws_ && Traits::eq(*next, space_);
            do {
                field.push_back(*next);
                // A used-up width leaves `next` on the field's last character, so the
                // tokenizer's step lands on the first character not yet read.
                if (limited && ++count >= width) return field;
                ++next;
            } while (blank_run && next != last && Traits::eq(*next, space_));
        }
        return field;
    }

    CharT percent_;
    CharT space_;
    string_type format_;
    string_type types_;
    bool skipws_;
    size_type pos_;
};

} // namespace vexa

#pragma once

// printf-style line building: one argument per operator%, each written by its stream operator.

#include "vexa/text/lexical_cast.hpp"
#include "vexa/text/lower.hpp"

#include <cstddef>
#include <ios>
#include <sstream>
#include <string>
#include <typeinfo>

namespace vexa {

// Builds one line from a printf-style format, one argument per operator%. Each argument is
// written with its own stream output operator; the conversion only sets stream flags, so
// an int given to "%c" prints its digits and a double given to "%d" prints as a double.
template<class CharT>
class basic_formatter {
public:
    using string_type = std::basic_string<CharT>;
    using size_type = typename string_type::size_type;

    // The stream pads with alloca() for numbers, so an unbounded width or precision could
    // overflow the stack; larger runs are refused like runs too large for int.
    static constexpr int max_field = 4096;

    explicit basic_formatter(const CharT* format)
            : percent_('%'), minus_('-'), space_(' '), plus_('+'), zero_('0'), sharp_('#'), dot_('.'),
              oct_('o'), hex_('x'), sci_('e'), fix_('f'), types_(make_types()),
              format_(format ? string_type(format) : string_type()), pos_(0) {
        copy_literal(result_, pos_);
    }

    template<class T>
    basic_formatter& operator%(const T& value) {
        const size_type n = format_.size();
        if (pos_ >= n) return *this;
        // Work on copies: a throwing conversion leaves the formatter as it was.
        size_type pos = pos_;
        string_type result = result_;
        if (eq(format_[pos], percent_) && pos + 1 < n) {
            string_type spec;
            ++pos;
            while (pos < n && !is_type(format_[pos])) {
                spec.push_back(format_[pos]);
                ++pos;
            }
            if (pos >= n) {
                // No conversion letter: nothing is printed and the format is used up.
                pos_ = n;
                return *this;
            }
            const CharT letter = format_[pos];
            ++pos;
            result += convert(value, spec, letter);
        }
        copy_literal(result, pos);
        result_.swap(result);
        pos_ = pos;
        return *this;
    }

    const string_type& str() const { return result_; }

private:
    static bool eq(CharT a, CharT b) { return std::char_traits<CharT>::eq(a, b); }

    static string_type make_types() {
        const char letters[] = "diouxXeEfFgGcs";
        string_type types;
        for (const char* p = letters; *p; ++p) types.push_back(CharT(*p));
        return types;
    }

    bool is_type(CharT c) const { return types_.find(c) != string_type::npos; }

    static bool is_digit(CharT c) { return c >= CharT('0') && c <= CharT('9'); }

    // A doubled introducer is one literal '%'; a single one stops the copy and stays at pos.
    void copy_literal(string_type& result, size_type& pos) const {
        const size_type n = format_.size();
        while (pos < n) {
            if (eq(format_[pos], percent_)) {
                if (pos + 1 < n && eq(format_[pos + 1], percent_)) {
                    result.push_back(percent_);
                    pos += 2;
                    continue;
                }
                return;
            }
            result.push_back(format_[pos]);
            ++pos;
        }
    }

    // Reads the digit run at i (possibly empty) and leaves i on the character after it.
    static int read_number(const string_type& spec, size_type& i, bool& found) {
        const size_type start = i;
        while (i < spec.size() && is_digit(spec[i])) ++i;
        found = i > start;
        if (!found) return 0;
        const int value = lexical_cast<int>(spec.substr(start, i - start));
        if (value > max_field) throw bad_lexical_cast(typeid(string_type), typeid(int));
        return value;
    }

    template<class T>
    string_type convert(const T& value, const string_type& spec, CharT letter) const {
        std::basic_ostringstream<CharT> os;
        bool left = false;
        size_type i = 0;
        const size_type n = spec.size();
        while (i < n) {
            const CharT c = spec[i];
            if (eq(c, minus_)) {
                os.fill(space_);
                os.setf(std::ios::left, std::ios::adjustfield);
                left = true;
            } else if (eq(c, sharp_)) {
                os.setf(std::ios::showbase);
            } else if (eq(c, plus_)) {
                os.setf(std::ios::showpos);
            } else if (eq(c, space_)) {
                os.fill(space_);
            } else if (eq(c, zero_) && !left) {
                // Only the fill: zeros go before the whole number, sign included ("00-42").
                os.fill(zero_);
            } else if (eq(c, dot_)) {
                ++i;
                bool found = false;
                const int precision = read_number(spec, i, found);
                if (found) os.precision(precision);
                if (i >= n) break;
            } else if (is_digit(c)) {
                bool found = false;
                os.width(read_number(spec, i, found));
                if (i < n && eq(spec[i], dot_)) {
                    ++i;
                    const int precision = read_number(spec, i, found);
                    if (found) os.precision(precision);
                }
                if (i >= n) break;
            }
            // The character that ended a digit run is passed over unexamined ("%5-d").
            ++i;
        }
        const CharT lower = ascii_lower(letter);
        if (lower != letter) os.setf(std::ios::uppercase);
        if (eq(lower, oct_))
            os.setf(std::ios::oct, std::ios::basefield);
        else if (eq(lower, hex_))
            os.setf(std::ios::hex, std::ios::basefield);
        else if (eq(lower, sci_))
            os.setf(std::ios::scientific, std::ios::floatfield);
        else if (eq(lower, fix_))
            os.setf(std::ios::fixed);
        os << value;
        return os.str();
    }

    CharT percent_, minus_, space_, plus_, zero_, sharp_, dot_, oct_, hex_, sci_, fix_;
    string_type types_;
    string_type result_;
    string_type format_;
    // Between operations: on an introducer or at the end of format_.
    size_type pos_;
};

} // namespace vexa

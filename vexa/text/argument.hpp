#pragma once

// The command line as a program receives it: plain parameters first, then options with their
// values, flag clusters and comma-separated alternative names; and the reading of option values.

#include "vexa/text/lexical_cast.hpp"
#include "vexa/text/separators.hpp"
#include "vexa/text/tokenizer.hpp"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {

// An option value the program refuses: not a number, or outside the option's range.
// what() is the line the program prints after its name, "invalid value for -i: abc".
class option_error : public std::invalid_argument {
public:
    option_error(const std::string& spelled, const std::string& text)
            : std::invalid_argument("invalid value for " + spelled + ": " + text) {}
};

// The command line as the program received it: the head (argv[0]), the plain parameters
// that come before the first option, and every option seen with the words that followed it.
// Option names are not declared: the program asks for the ones it knows.
template<class CharT, class Traits = std::char_traits<CharT>>
class basic_argument {
public:
    using string_type = std::basic_string<CharT, Traits>;
    using option_map = std::map<string_type, std::vector<string_type>>;

    // An argument that is empty or only minus signs cannot be read: std::out_of_range, whose what()
    // is the line a program prints after its name.
    basic_argument(int argc, CharT** argv) : prefix_(CharT('-')) {
        if (argc < 1 || argv == nullptr) return;
        if (argv[0] != nullptr) head_ = argv[0];
        string_type collecting;
        string_type naming; // the previous argument when it named one option, else empty
        bool seen = false;
        for (int i = 1; i < argc; ++i) {
            if (argv[i] == nullptr || Traits::length(argv[i]) == 0) throw std::out_of_range("empty argument");
            const string_type a(argv[i]);
            const bool value_of_naming =
                    !naming.empty() && (!Traits::eq(a[0], prefix_) || negative_number(a));
            if (value_of_naming) firsts_.emplace(collecting, given{naming, a});
            naming.clear();
            if (Traits::eq(a[0], prefix_)) {
                seen = true;
                if (a.size() > 2 && !Traits::eq(a[1], prefix_)) {
                    // "-vh" is the flags v and h; no value can follow a cluster.
                    for (typename string_type::size_type k = 1; k < a.size(); ++k)
                        enter(string_type(1, a[k]), string_type());
                    collecting.clear();
                    words_.push_back(word{word::cluster, a, string_type(), value_of_naming});
                } else {
                    const auto start = a.find_first_not_of(prefix_);
                    // Only minus signs, so the message needs no conversion of the character type.
                    if (start == string_type::npos)
                        throw std::out_of_range("invalid argument: " + std::string(a.size(), '-'));
                    collecting = a.substr(start);
                    enter(collecting, string_type());
                    naming = a;
                    words_.push_back(word{word::option, a, collecting, value_of_naming});
                }
            } else if (seen) {
                if (collecting.empty()) {
                    for (; i < argc; ++i)
                        words_.push_back(word{word::dropped, argv[i] ? string_type(argv[i]) : string_type(),
                                              string_type(), false});
                    break;
                }
                enter(collecting, a);
                words_.push_back(word{word::value, a, collecting, value_of_naming});
            } else {
                params_.push_back(a);
                words_.push_back(word{word::param, a, string_type(), false});
            }
        }
    }

    // Every argument after the head and how the parse took it, so that a program can say what it
    // will not use: a plain parameter, an option naming one name, a cluster of flags, a value of
    // `name`, or a word dropped because it followed a cluster. `first` marks the word right after
    // an option word: the value read() takes ("-5" after "-i" is an option word and that value).
    struct word {
        enum role_type { param, option, cluster, value, dropped };
        role_type role;
        string_type text;
        string_type name; // option: its name; value: the option it is a value of
        bool first;
    };

    const std::vector<word>& words() const { return words_; }

    virtual ~basic_argument() = default;

    // `names` holds comma-separated alternatives, such as "i,interval".
    bool exists(const string_type& names) const {
        const basic_tokenizer<escape_separator<CharT, Traits>, string_type> list(names);
        for (const auto& name : list)
            if (options_.find(name) != options_.end()) return true;
        return false;
    }

    bool exists(const CharT* names) const { return exists(names ? string_type(names) : string_type()); }

    // Every alternative is tried in turn, so a later alternative overwrites an earlier one;
    // within one name the first value wins. A failed conversion throws bad_lexical_cast and
    // leaves the target as it was before that alternative.
    template<class T>
    basic_argument& assign(const string_type& names, T& target) {
        const basic_tokenizer<escape_separator<CharT, Traits>, string_type> list(names);
        for (const auto& name : list) {
            const auto found = options_.find(name);
            if (found != options_.end() && !found->second.empty())
                target = lexical_cast<T>(found->second.front());
        }
        return *this;
    }

    template<class T>
    basic_argument& assign(const CharT* names, T& target) {
        return assign(names ? string_type(names) : string_type(), target);
    }

    // An option's value as read, with the option as the user typed it ("-i", "--interval") and the
    // word the value came from; both are empty when the default was kept.
    template<class T>
    struct option {
        T value;
        string_type spelled;
        string_type text;
    };

    // The typed read the programs use: the value of the option under `names`, taken as assign
    // takes it (a later alternative wins; within one name the first value), except that a negative
    // number right after an option is its value: "-n -3" is obeyed and "-i -5" meets the range
    // check, where the parse alone takes "-5" for an option of its own. Throws option_error for a
    // value that does not convert (the first value of any alternative given) and for a winning
    // value that `accepts` refuses. Without a value the fallback is kept, unchecked.
    template<class T, class Accept>
    option<T> read(const string_type& names, T fallback, Accept accepts) const {
        option<T> result{fallback, string_type(), string_type()};
        const basic_tokenizer<escape_separator<CharT, Traits>, string_type> list(names);
        for (const auto& name : list) {
            const auto found = firsts_.find(name);
            if (found == firsts_.end()) continue;
            const given& g = found->second;
            try {
                result = option<T>{lexical_cast<T>(g.text), g.spelled, g.text};
            } catch (const bad_lexical_cast&) {
                throw option_error(g.spelled, g.text);
            }
        }
        if (!result.spelled.empty() && !accepts(result.value))
            throw option_error(result.spelled, result.text);
        return result;
    }

    template<class T>
    option<T> read(const string_type& names, T fallback) const {
        return read(names, fallback, [](const T&) { return true; });
    }

    CharT prefix() const { return prefix_; }
    const string_type& head() const { return head_; }
    const std::vector<string_type>& params() const { return params_; }
    const option_map& options() const { return options_; }

private:
    // A name given again without a value adds nothing; values are never empty.
    void enter(const string_type& name, const string_type& value) {
        auto& values = options_[name];
        if (!value.empty()) values.push_back(value);
    }

    // "-5", "-0.5", "-.5": a value to read, although the parse also enters it as an option.
    bool negative_number(const string_type& a) const {
        const auto digit = [](CharT c) { return c >= CharT('0') && c <= CharT('9'); };
        return a.size() >= 2 && Traits::eq(a[0], prefix_) &&
               (digit(a[1]) || (Traits::eq(a[1], CharT('.')) && a.size() >= 3 && digit(a[2])));
    }

    // The first value of an option name that came right after the word naming it.
    struct given {
        string_type spelled;
        string_type text;
    };

    CharT prefix_;
    string_type head_;
    std::vector<string_type> params_;
    option_map options_;
    std::map<string_type, given> firsts_;
    std::vector<word> words_;
};

} // namespace vexa

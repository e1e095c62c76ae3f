#pragma once

#include "vexa/lexical_cast.hpp"
#include "vexa/separators.hpp"
#include "vexa/tokenizer.hpp"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {

// The command line as the program received it: the head (argv[0]), the plain parameters
// that come before the first option, and every option seen with the words that followed it.
// Option names are not declared: the program asks for the ones it knows.
template<class CharT, class Traits = std::char_traits<CharT>>
class basic_argument {
public:
    using string_type = std::basic_string<CharT, Traits>;
    using option_map = std::map<string_type, std::vector<string_type>>;

    basic_argument(int argc, CharT** argv) : prefix_(CharT('-')) {
        if (argc < 1 || argv == nullptr) return;
        if (argv[0] != nullptr) head_ = argv[0];
        string_type collecting;
        bool seen = false;
        for (int i = 1; i < argc; ++i) {
            if (argv[i] == nullptr || Traits::length(argv[i]) == 0)
                throw std::out_of_range("vexa::basic_argument: argument " + std::to_string(i) + " is empty");
            const string_type a(argv[i]);
            if (Traits::eq(a[0], prefix_)) {
                seen = true;
                if (a.size() > 2 && !Traits::eq(a[1], prefix_)) {
                    // "-vh" is the flags v and h; no value can follow a cluster.
                    for (typename string_type::size_type k = 1; k < a.size(); ++k)
                        enter(string_type(1, a[k]), string_type());
                    collecting.clear();
                } else {
                    const auto start = a.find_first_not_of(prefix_);
                    if (start == string_type::npos)
                        throw std::out_of_range("vexa::basic_argument: argument " + std::to_string(i) +
                                                " has no option name");
                    collecting = a.substr(start);
                    enter(collecting, string_type());
                }
            } else if (seen) {
                if (collecting.empty()) break;
                enter(collecting, a);
            } else {
                params_.push_back(a);
            }
        }
    }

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

    CharT prefix_;
    string_type head_;
    std::vector<string_type> params_;
    option_map options_;
};

} // namespace vexa

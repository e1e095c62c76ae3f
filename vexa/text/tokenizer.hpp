#pragma once

// Splits a text into tokens with a separator policy (vexa/text/separators.hpp).

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {

// Drives a separator policy over a text. The policy finds each token; the tokenizer only
// steps over the one character that ended it, so every round moves forward and a split
// always ends.
template<class Separator, class String = std::string, class Container = std::vector<String>>
class basic_tokenizer {
public:
    using separator_type = Separator;
    using string_type = String;
    using container_type = Container;
    using size_type = typename Container::size_type;
    using const_iterator = typename Container::const_iterator;

    basic_tokenizer(const String& text, Separator sep = Separator()) : separator_(sep) { assign(text); }

    virtual ~basic_tokenizer() = default;

    // An empty text leaves the tokens of the previous text in place.
    const Container& assign(const String& text) {
        if (text.empty()) return tokens_;
        return assign(text.begin(), text.end());
    }

    template<class It>
    const Container& assign(It first, It last) {
        String dest;
        tokens_.clear();
        separator_.reset();
        while (separator_(first, last, dest)) {
            tokens_.push_back(dest);
            if (first == last) break;
            ++first;
            dest = String();
        }
        return tokens_;
    }

    size_type size() const { return tokens_.size(); }
    bool empty() const { return tokens_.empty(); }

    const String& at(size_type i) const {
        if (i >= tokens_.size()) throw std::out_of_range("vexa::basic_tokenizer: token index out of range");
        return tokens_[i];
    }

    const String& operator[](size_type i) const { return tokens_[i]; }

    const Container& tokens() const { return tokens_; }
    const_iterator begin() const { return tokens_.begin(); }
    const_iterator end() const { return tokens_.end(); }

private:
    Container tokens_;
    Separator separator_;
};

} // namespace vexa

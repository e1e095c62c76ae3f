#pragma once

// The one conversion between texts and values, through a string stream, and its exception.

#include <ios>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace vexa {

// Keeps both type identities so that a handler can say what failed to become what.
class bad_lexical_cast : public std::bad_cast {
public:
    bad_lexical_cast(const std::type_info& source, const std::type_info& target) noexcept
            : source_(&source), target_(&target) {}

    const std::type_info& source_type() const noexcept { return *source_; }
    const std::type_info& target_type() const noexcept { return *target_; }

    const char* what() const noexcept override { return "bad lexical cast"; }

private:
    const std::type_info* source_;
    const std::type_info* target_;
};

namespace detail {

template<class T>
struct is_basic_string : std::false_type {};

template<class CharT, class Traits, class Alloc>
struct is_basic_string<std::basic_string<CharT, Traits, Alloc>> : std::true_type {};

} // namespace detail

template<class T, class S>
class cast_stream {
public:
    cast_stream() {
        // Always decimal: "0x10" reads as 0 and "010" as 10, never as hex or octal.
        stream_.unsetf(std::ios::basefield);
        stream_.setf(std::ios::dec);
    }

    virtual ~cast_stream() = default;

    cast_stream(const cast_stream&) = delete;
    cast_stream& operator=(const cast_stream&) = delete;

    bool put(const S& source) {
        stream_.setf(std::ios::fixed);
        stream_ << source;
        return !stream_.fail();
    }

    bool get(T& target) {
        if constexpr (detail::is_basic_string<T>::value) {
            // The whole text, blanks included, not just its first word.
            const std::string text = stream_.str();
            target = T(text.begin(), text.end());
            return true;
        } else {
            // Text after a valid value is ignored: "10ms" reads as 10.
            stream_ >> target;
            return !stream_.fail();
        }
    }

private:
    std::stringstream stream_;
};

template<class T, class S>
T lexical_cast(const S& source) {
    if constexpr (std::is_same_v<T, S>) {
        return source;
    } else {
        cast_stream<T, S> stream;
        T target{};
        if (!stream.put(source) || !stream.get(target)) throw bad_lexical_cast(typeid(S), typeid(T));
        return target;
    }
}

} // namespace vexa

#pragma once

// ASCII lower case, for names compared without case (header names, codings, a conversion
// letter): the locale's tolower may fold other bytes too.

#include <string>

namespace vexa {

template<class CharT>
constexpr CharT ascii_lower(CharT c) {
    return c >= CharT('A') && c <= CharT('Z') ? CharT(c - CharT('A') + CharT('a')) : c;
}

inline std::string ascii_lower(std::string text) {
    for (char& c : text) c = ascii_lower(c);
    return text;
}

} // namespace vexa

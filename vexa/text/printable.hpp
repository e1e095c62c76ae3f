#pragma once

// Text from the user (a host, an option value) as an error line may show it: a terminal takes
// control bytes in it for commands (colours, cursor moves, a rewritten title), so every byte that
// is not printable ASCII is written as an escape, and the backslash doubled so that no escape is
// ambiguous. Printable text is left exactly as it was.

#include <string>

namespace vexa {

inline std::string printable(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '\\') {
            out += "\\\\";
        } else if (b >= 0x20 && b < 0x7f) {
            out += c;
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            out += digits[b >> 4];
            out += digits[b & 0x0f];
        }
    }
    return out;
}

} // namespace vexa

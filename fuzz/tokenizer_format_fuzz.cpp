#include "fuzz/resplit.hpp"
#include "vexa/text/lexical_cast.hpp"
#include "vexa/text/separators.hpp"
#include "vexa/text/tokenizer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using separator = vexa::format_separator<char>;
using tokenizer = vexa::basic_tokenizer<separator>;

std::size_t conversions(const std::string& pattern) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (pattern[i + 1] == '%') {
            ++i;
            continue;
        }
        ++n;
    }
    return n;
}

void check(const std::string& text, const separator& sep, const std::string& pattern) {
    try {
        tokenizer t(text, sep);
        std::size_t chars = 0;
        for (std::size_t i = 0; i < t.size(); ++i) chars += t.at(i).size();
        // One token per conversion at most, each cut out of the text.
        if (t.size() > conversions(pattern) || chars > text.size()) __builtin_trap();

        resplit_must_match(t, text);
    } catch (const vexa::bad_lexical_cast&) {
        // A width too large for int.
    }
}

} // namespace

// Pattern and text split at the first NUL byte; without one, the whole input
// is a URL for the pattern the rate meter uses.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    if (cut == std::string::npos) {
        check(input, separator("http://%s/%s"), "http://%s/%s");
        return 0;
    }
    const std::string pattern = input.substr(0, cut);
    const std::string text = input.substr(cut + 1);
    check(text, separator(pattern), pattern);
    check(text, separator(pattern.c_str()), pattern);
    return 0;
}

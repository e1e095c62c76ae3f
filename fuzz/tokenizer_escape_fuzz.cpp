#include "fuzz/resplit.hpp"
#include "vexa/text/separators.hpp"
#include "vexa/text/tokenizer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using separator = vexa::escape_separator<char>;
using tokenizer = vexa::basic_tokenizer<separator>;

// Without quote and escape characters a split is a plain cut at the delimiters.
std::vector<std::string> plain_split(const std::string& text, char delimiter, bool keep_empty) {
    std::vector<std::string> fields(1);
    for (char c : text) {
        if (c == delimiter)
            fields.emplace_back();
        else
            fields.back().push_back(c);
    }
    // No empty token after a final delimiter, and none at all for an empty text.
    if (fields.back().empty()) fields.pop_back();
    if (!keep_empty) {
        std::vector<std::string> kept;
        for (auto& f : fields)
            if (!f.empty()) kept.push_back(f);
        fields.swap(kept);
    }
    return fields;
}

void check(const std::string& text, const separator& sep) {
    tokenizer t(text, sep);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < t.size(); ++i) chars += t.at(i).size();
    // Tokens are made of the text's characters minus what the policy dropped.
    if (chars > text.size() || t.size() > text.size() + 1) __builtin_trap();

    resplit_must_match(t, text);
    const std::vector<std::string> first(t.begin(), t.end());

    if (sep.delimiters().size() == 1 &&
        text.find_first_of(sep.quotes() + sep.escapes()) == std::string::npos &&
        first != plain_split(text, sep.delimiters()[0], sep.keep_empty()))
        __builtin_trap();
}

} // namespace

// The default separator, the default sets with empty tokens kept, and sets
// taken from the first bytes (which may overlap one another).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(text, separator());
    check(text, separator(",", "\\", "\"", true));
    if (size >= 4) {
        // Each set gets none, one or two characters: a byte of the input, then a default one.
        auto set = [&](int choice, char first, char second) {
            std::string s;
            if (choice >= 1) s.push_back(first);
            if (choice >= 2) s.push_back(second);
            return s;
        };
        const int d = (data[0] >> 1) % 3, q = (data[0] >> 3) % 3, e = (data[0] >> 5) % 3;
        check(text.substr(4), separator(set(d, text[1], ','), set(q, text[2], '\\'), set(e, text[3], '"'),
                                        (data[0] & 1) != 0));
    }
    return 0;
}

#pragma once
// A tokenizer that splits a text again must give the same tokens: from the text once more (the
// policy's state is reset), and over a buffer of exactly the text's size, so that a read past
// the end hits an AddressSanitizer redzone.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

template<class Tokenizer>
void resplit_must_match(Tokenizer& t, const std::string& text) {
    const std::vector<std::string> first(t.begin(), t.end());
    t.assign(text);
    if (std::vector<std::string>(t.begin(), t.end()) != first) __builtin_trap();
    std::unique_ptr<char[]> exact(new char[text.size()]);
    std::copy(text.begin(), text.end(), exact.get());
    const char* begin = exact.get();
    t.assign(begin, begin + text.size());
    if (std::vector<std::string>(t.begin(), t.end()) != first) __builtin_trap();
}

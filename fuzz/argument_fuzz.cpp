#include "vexa/argument.hpp"

#include "vexa/lexical_cast.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using argument = vexa::basic_argument<char>;
using option_map = std::map<std::string, std::vector<std::string>>;

// The parse written out plainly: parameters until the first option; a word
// of minus signs and a name is one option that collects the plain words
// after it; "-xy" is a cluster of flags after which parsing stops at the
// next plain word. False where the parser must throw.
bool model(const std::vector<std::string>& words, std::vector<std::string>& params, option_map& options) {
    std::string collecting;
    bool seen = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& a = words[i];
        if (a.empty()) return false;
        if (a[0] == '-') {
            seen = true;
            if (a.size() > 2 && a[1] != '-') {
                for (std::size_t k = 1; k < a.size(); ++k) options[std::string(1, a[k])];
                collecting.clear();
            } else {
                const std::size_t start = a.find_first_not_of('-');
                if (start == std::string::npos) return false;
                collecting = a.substr(start);
                options[collecting];
            }
        } else if (!seen) {
            params.push_back(a);
        } else if (collecting.empty()) {
            break;
        } else {
            options[collecting].push_back(a);
        }
    }
    return true;
}

template<class T>
void assign(argument& args, const std::string& names) {
    T target{};
    try {
        args.assign(names, target);
        args.assign(names.c_str(), target);
    } catch (const vexa::bad_lexical_cast&) {}
}

} // namespace

// The input is an argument vector with its strings split at NUL bytes (the
// first is the head); the last string doubles as a name list to ask for.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back().push_back(static_cast<char>(data[i]));
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    std::vector<std::string> params;
    option_map options;
    const bool parses = model(words, params, options);
    try {
        argument args(argc, argv.data());
        if (!parses || args.head() != words[0] || args.params() != params || args.options() != options)
            __builtin_trap();

        const std::string names[] = {"h,help",    "i,interval", "l,length", "n",         "t,timeout",
                                     "v,verbose", ",,",         "",         words.back()};
        for (const auto& n : names) {
            if (args.exists(n) != args.exists(n.c_str())) __builtin_trap();
            assign<int>(args, n);
            assign<double>(args, n);
            if (n.find_first_of("\\\"") != std::string::npos) continue;
            // Alternatives are tried in order and the first value of a later one wins.
            bool exists = false;
            std::string expected = "default", got = "default";
            std::string name;
            for (const char c : n + ",") {
                if (c != ',') {
                    name.push_back(c);
                    continue;
                }
                const auto found = options.find(name);
                name.clear();
                if (found == options.end()) continue;
                exists = true;
                if (!found->second.empty()) expected = found->second.front();
            }
            if (args.exists(n) != exists || args.assign(n, got).params() != params || got != expected)
                __builtin_trap();
        }
    } catch (const std::out_of_range&) {
        // An empty argument or one made only of minus signs.
        if (parses) __builtin_trap();
    }
    return 0;
}

#include "vexa/text/argument.hpp"

#include "pairgap/command_line.hpp"
#include "ratefetch/command_line.hpp"
#include "vexa/text/lexical_cast.hpp"
#include "vexa/text/options.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using argument = vexa::basic_argument<char>;
using option_map = std::map<std::string, std::vector<std::string>>;

// Per option name: the word that named it and the value right after it.
using first_map = std::map<std::string, std::pair<std::string, std::string>>;

bool negative_number(const std::string& a) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return a.size() >= 2 && a[0] == '-' && (digit(a[1]) || (a[1] == '.' && a.size() >= 3 && digit(a[2])));
}

// The parse written out plainly: parameters until the first option; a word
// of minus signs and a name is one option that collects the plain words
// after it; "-xy" is a cluster of flags after which parsing stops at the
// next plain word. For read, the first word right after an option that is
// plain or a negative number. False where the parser must throw.
bool model(const std::vector<std::string>& words, std::vector<std::string>& params, option_map& options,
           first_map& firsts) {
    std::string collecting;
    bool seen = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& a = words[i];
        if (a.empty()) return false;
        const std::string& before = words[i - 1];
        if (i > 1 && before.size() >= 2 && before[0] == '-' && (before.size() == 2 || before[1] == '-') &&
            (a[0] != '-' || negative_number(a)))
            firsts.emplace(collecting, std::make_pair(before, a));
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

// read against the rule written out: alternatives in order, the last one given wins, the first
// that does not convert is the error, and a check that takes nothing refuses any winner.
template<class T>
void read(const argument& args, const first_map& firsts, const std::string& names) {
    std::string spelled, text, error;
    T value{};
    std::string name;
    for (const char c : names + ",") {
        if (c != ',') {
            name.push_back(c);
            continue;
        }
        const auto found = firsts.find(name);
        name.clear();
        if (found == firsts.end() || !error.empty()) continue;
        try {
            value = vexa::lexical_cast<T>(found->second.second);
            spelled = found->second.first;
            text = found->second.second;
        } catch (const vexa::bad_lexical_cast&) {
            error = "invalid value for " + found->second.first + ": " + found->second.second;
        }
    }
    const std::string refused = error.empty() ? "invalid value for " + spelled + ": " + text : error;
    try {
        const auto got = args.read(names, T{});
        if (!error.empty() || got.spelled != spelled || got.text != text || !(got.value == value))
            __builtin_trap();
    } catch (const vexa::option_error& e) {
        if (e.what() != error) __builtin_trap();
    }
    try {
        args.read(names, T{}, [](const T&) { return false; });
        if (!error.empty() || !spelled.empty()) __builtin_trap();
    } catch (const vexa::option_error& e) {
        if (spelled.empty() && error.empty()) __builtin_trap();
        if (e.what() != refused) __builtin_trap();
    }
}

// Nothing a terminal could take for a command: every byte printable ASCII.
bool printable_only(const std::string& line) {
    for (const char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
    return true;
}

// The programs' tables over any command line: every word accounted for in order, a line for each
// that is not used, a mended line that is printable, and every value read whole or refused as
// option_error, never anything else.
void tables(const argument& args, const std::vector<std::string>& words) {
    if (args.words().size() != words.size() - 1) __builtin_trap();
    for (std::size_t i = 0; i < args.words().size(); ++i)
        if (args.words()[i].text != words[i + 1]) __builtin_trap();
    for (const vexa::option_table* t : {&pairgap::options(), &ratefetch::options()}) {
        for (const std::string& line : t->warnings(args))
            if (line.empty() || !printable_only(line)) __builtin_trap();
        // A mended command line is the program's, and shows the user's words escaped.
        const std::string moved = t->first_moved(args, [](const std::string& w) { return !w.empty(); });
        if (!moved.empty() && (moved.rfind(t->program() + " ", 0) != 0 || !printable_only(moved)))
            __builtin_trap();
        for (const vexa::option_spec& s : t->specs()) {
            try {
                if (s.kind == vexa::value_kind::integer) t->read(args, s.names, 0);
                if (s.kind == vexa::value_kind::real) t->read(args, s.names, 0.0);
            } catch (const vexa::option_error& e) {
                if (!printable_only(e.what())) __builtin_trap();
            }
            if (s.kind == vexa::value_kind::text) t->all_values(args, s.names);
        }
    }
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
    first_map firsts;
    const bool parses = model(words, params, options, firsts);
    try {
        argument args(argc, argv.data());
        if (!parses || args.head() != words[0] || args.params() != params || args.options() != options)
            __builtin_trap();
        tables(args, words);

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
            read<int>(args, firsts, n);
            read<double>(args, firsts, n);
        }
    } catch (const std::out_of_range&) {
        // An empty argument or one made only of minus signs.
        if (parses) __builtin_trap();
    }
    return 0;
}

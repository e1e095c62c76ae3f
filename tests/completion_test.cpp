// ctest label: unit
// The bash completions as the build writes them from the option tables, sourced into bash and
// asked as bash asks them: what each offers after which words.

#include "pairgap/options.hpp"
#include "ratefetch/options.hpp"
#include "support/process.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

// Every name of a table, as typed.
strings all_names(const vexa::option_table& t) {
    strings names;
    for (const auto& s : t.specs())
        for (const auto& n : vexa::option_names(s.names)) names.push_back(vexa::spelled_name(n));
    return names;
}

// The replies of the program's completion function for these words, the last being completed.
strings replies(const std::string& program, const strings& words) {
    std::string line;
    for (const auto& w : words) line += " '" + w + "'";
    // Outside a completion bash refuses compopt; what it sets is no reply.
    const std::string script = "source '" VEXA_BINARY_DIR "/completion/" + program +
                               "' && compopt() { :; } && COMP_WORDS=(" + line +
                               ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && COMPREPLY=() && _" + program +
                               " && printf '%s\\n' \"${COMPREPLY[@]}\" && complete -p " + program + " >&2";
    const vexa_test::result r = vexa_test::run({"bash", "--norc", "-c", script}, 20);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "complete -F _" + program + " " + program + "\n");
    strings got;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);)
        if (!l.empty()) got.push_back(l);
    std::sort(got.begin(), got.end());
    return got;
}

TEST(completion, offers_the_table_s_options_after_the_first_word) {
#if !defined(VEXA_PAIRGAP) || !defined(VEXA_RATEFETCH)
    GTEST_SKIP() << "the programs are not built, nor their completions";
#endif
    struct row {
        const char* program;
        strings words;
        strings offered;
    };
    strings pairgap_all = all_names(pairgap::options());
    strings ratefetch_all = all_names(ratefetch::options());
    std::sort(pairgap_all.begin(), pairgap_all.end());
    std::sort(ratefetch_all.begin(), ratefetch_all.end());
    const row rows[] = {
            {"pairgap", {"pairgap", "127.0.0.1", "-"}, pairgap_all},
            {"pairgap", {"pairgap", "127.0.0.1", "--no"}, {"--no-progress"}},
            {"pairgap", {"pairgap", "127.0.0.1", "-v", "--t"}, {"--timeout"}},
            // A value is the user's to type; so is a plain word after the host.
            {"pairgap", {"pairgap", "127.0.0.1", "-i", ""}, {}},
            {"pairgap", {"pairgap", "127.0.0.1", "--length", "1"}, {}},
            {"pairgap", {"pairgap", "127.0.0.1", "--json", ""}, {}},
            {"ratefetch", {"ratefetch", "-"}, ratefetch_all},
            {"ratefetch", {"ratefetch", ""}, {"http://"}},
            {"ratefetch", {"ratefetch", "http://127.0.0.1/x", "--m"}, {"--max-time"}},
            {"ratefetch", {"ratefetch", "http://127.0.0.1/x", "--connect-timeout", ""}, {}},
    };
    for (const row& r : rows) {
        std::string line;
        for (const auto& w : r.words) line += w + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(replies(r.program, r.words), r.offered);
    }
}

} // namespace

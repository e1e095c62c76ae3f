// ctest label: unit
// The bash completions as the build writes them from the option tables, sourced into bash and
// asked as bash asks them: what each offers after which words, the hosts from files of the test's.

#include "pairgap/command_line.hpp"
#include "ratefetch/command_line.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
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

// A home with ssh's known hosts and a hosts file: names in plain, hashed, bracketed and pattern
// entries, as ssh writes them.
class host_files {
public:
    host_files() : dir_("vexa-completion"), home_(dir_.path()) {
        std::filesystem::create_directories(home_ + "/.ssh");
        std::ofstream(home_ + "/.ssh/known_hosts") << "# a comment\n"
                                                   << "|1|c2FsdA==|aGFzaA== ssh-ed25519 AAAA\n"
                                                   << "alpha.example,10.9.8.7 ssh-ed25519 AAAA\n"
                                                   << "[beta.example]:2222 ssh-rsa AAAA\n"
                                                   << "*.wild.example ssh-rsa AAAA\n"
                                                   << "@cert-authority *.ca.example ssh-rsa AAAA\n"
                                                   << "fd00::7 ssh-ed25519 AAAA\n";
        std::ofstream(home_ + "/hosts") << "127.0.0.1 localhost\n10.224.1.2 gamma.lab gamma\n";
    }
    const std::string& home() const { return home_; }

private:
    vexa_test::temp_dir dir_;
    std::string home_;
};

// The words as bash gives them to a completion function: split at colons too, each run of colons
// a word of its own ("http://h/x" is http, :, //h/x).
std::string comp_words(const strings& typed) {
    std::string words;
    for (const auto& w : typed) {
        std::string part;
        const auto flush = [&] {
            words += " '" + part + "'";
            part.clear();
        };
        for (std::size_t i = 0; i < w.size(); ++i) {
            if (i > 0 && (w[i] == ':') != (w[i - 1] == ':')) flush();
            part += w[i];
        }
        flush();
    }
    return words;
}

// The replies of the program's completion function with the cursor at the end of these words as
// typed, the last being completed; the host files those of `home`.
strings replies(const std::string& program, const strings& words, const std::string& home) {
    std::string line;
    for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
    // Outside a completion bash refuses compopt; what it sets is no reply.
    const std::string script = "source '" VEXA_BINARY_DIR "/completion/" + program +
                               "' && compopt() { :; } && COMP_WORDS=(" + comp_words(words) +
                               ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && COMP_LINE='" + line +
                               "' && COMP_POINT=${#COMP_LINE} && _" + program +
                               " && printf '%s\\n' \"${COMPREPLY[@]}\" && complete -p " + program + " >&2";
    const vexa_test::result r = vexa_test::run(
            {"env", "HOME=" + home, "HOSTFILE=" + home + "/hosts", "bash", "--norc", "-c", script}, 20);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "complete -F _" + program + " " + program + "\n");
    strings got;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);)
        if (!l.empty()) got.push_back(l);
    std::sort(got.begin(), got.end());
    return got;
}

TEST(completion, offers_hosts_first_then_the_table_s_options) {
#if !defined(VEXA_PAIRGAP) || !defined(VEXA_RATEFETCH)
    GTEST_SKIP() << "the programs are not built, nor their completions";
#endif
    struct row {
        const char* program;
        strings words;
        strings offered;
    };
    const host_files hosts;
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
            // The host comes first: there, the hosts; of the options only those that need none.
            {"pairgap",
             {"pairgap", ""},
             {"10.9.8.7", "alpha.example", "beta.example", "fd00::7", "gamma", "gamma.lab", "localhost"}},
            {"pairgap", {"pairgap", "g"}, {"gamma", "gamma.lab"}},
            {"pairgap", {"pairgap", "-"}, {"--help", "--version"}},
            // Bash replaces only what follows the word's last colon.
            {"pairgap", {"pairgap", "fd00:"}, {":7"}},
            {"ratefetch", {"ratefetch", "-"}, {"--help", "--version"}},
            {"ratefetch", {"ratefetch", ""}, {"http://"}},
            {"ratefetch", {"ratefetch", "http://a"}, {"//alpha.example/"}},
            {"ratefetch", {"ratefetch", "http://f"}, {"//[fd00::7]/"}},
            {"ratefetch", {"ratefetch", "http://127.0.0.1/x", "--m"}, {"--max-time"}},
            {"ratefetch", {"ratefetch", "http://127.0.0.1/x", "-"}, ratefetch_all},
            {"ratefetch", {"ratefetch", "http://127.0.0.1/x", "--connect-timeout", ""}, {}},
    };
    for (const row& r : rows) {
        std::string line;
        for (const auto& w : r.words) line += w + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(replies(r.program, r.words, hosts.home()), r.offered);
    }
}

} // namespace

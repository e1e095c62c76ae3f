// ctest label: root
// README.md's examples stay true: every console block marked <!-- checked --> is run, command by
// command, in a network namespace of the test's own with the demo's nginx (DIR/www/big.bin, 400 MB
// at most 10^8 bytes a second, on 127.0.0.1:80 and [::1]:80), the built programs on the PATH.
// Each command must succeed and print the lines shown (standard output and error together), its
// measured figures aside: a number with a fraction stands for any such number, "…" for any lines.
// A picture that a command writes (-o FILE) must be a whole PNG or SVG.

#include "support/process.hpp"
#include "support/readme_blocks.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using vexa_test::checked_commands;
using vexa_test::lines_of;

// A measured figure, a run of digits with one point inside, becomes "#"; addresses, ports,
// counts and sizes stay as they are.
std::string shape(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        if (!isdigit(static_cast<unsigned char>(line[i])) && line[i] != '.') {
            out += line[i++];
            continue;
        }
        std::size_t end = i;
        while (end < line.size() && (isdigit(static_cast<unsigned char>(line[end])) || line[end] == '.'))
            ++end;
        const std::string run = line.substr(i, end - i);
        const auto point = run.find('.');
        const bool figure = point != std::string::npos && point > 0 && point + 1 < run.size() &&
                            run.find('.', point + 1) == std::string::npos;
        out += figure ? "#" : run;
        i = end;
    }
    return out;
}

// Whether the lines shown match those printed, "…" standing for any number of lines.
bool matches(const std::vector<std::string>& shown, std::size_t s, const std::vector<std::string>& printed,
             std::size_t p) {
    if (s == shown.size()) return p == printed.size();
    if (shown[s] == "\u2026") {
        for (std::size_t k = p; k <= printed.size(); ++k)
            if (matches(shown, s + 1, printed, k)) return true;
        return false;
    }
    return p < printed.size() && shape(shown[s]) == shape(printed[p]) &&
           matches(shown, s + 1, printed, p + 1);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

class scratch {
public:
    scratch() {
        char name[] = "/tmp/vexa-readme-XXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    ~scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The check must tell a changed line from a new measurement.
TEST(readme, comparison_tells_a_changed_line_from_new_figures) {
    const struct {
        std::vector<std::string> shown, printed;
        bool same;
    } rows[] = {
            {{"1458 bytes from 127.0.0.1: sample 3 send 100.2 ms recv 100.2 [ 100.2 : 100.3 ] ms"},
             {"1458 bytes from 127.0.0.1: sample 3 send 99.8 ms recv 101.0 [ 97.1 : 104.9 ] ms"},
             true},
            {{"1458 bytes from 127.0.0.1: sample 3 send 100.2 ms"},
             {"1458 bytes from 127.0.0.1: sample 2 send 100.2 ms"},
             false},
            {{"127.0.0.1:80 establish"}, {"127.0.0.2:80 establish"}, false},
            {{"sleeping 5 sec... rest 4 packets"}, {"sleeping 5 sec... rest 4 packets"}, true},
            {{"sleeping 5 sec... rest 4 packets"}, {"sleeping 1 sec... rest 4 packets"}, false},
            {{"0.50 sec 1.0 Mbps", "\u2026", "close"}, {"0.50 sec 2.0 Mbps", "close"}, true},
            {{"0.50 sec 1.0 Mbps", "\u2026", "close"},
             {"0.50 sec 2.0 Mbps", "1.00 sec 2.0 Mbps", "1.50 sec 2.0 Mbps", "close"},
             true},
            {{"0.50 sec 1.0 Mbps", "\u2026", "close"}, {"0.50 sec 2.0 Mbps", "1.00 sec 2.0 Mbps"}, false},
            {{"a", "b"}, {"a"}, false},
            {{"a"}, {"a", "b"}, false},
            {{}, {}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(joined(row.shown) + "against\n" + joined(row.printed));
        EXPECT_EQ(row.same, matches(row.shown, 0, row.printed, 0));
    }
}

TEST(readme, checked_examples_print_what_they_show) {
    const auto commands = checked_commands(vexa_test::readme_lines());
    ASSERT_FALSE(commands.empty()) << "README.md has no <!-- checked --> block";

    vexa_test::netns ns;
    scratch dir;
    const fs::path work = dir.path() / "work";
    fs::create_directories(work);
    fs::create_directories(dir.path() / "www");
    // Sparse, and read once, so that the page cache holds it before the download is timed.
    ASSERT_EQ(0, vexa_test::sh("truncate -s 400MB '" + (dir.path() / "www/big.bin").string() + "' && cat '" +
                               (dir.path() / "www/big.bin").string() + "' >/dev/null"));
    vexa_test::child nginx(vexa_test::netns_command({"nginx", ns.name(), dir.path().string(), "100000000"}));
    bool ready = false;
    for (int round = 0; round < 100 && !ready; ++round) {
        ready = ns.sh("exec bash -c \"exec 3<>/dev/tcp/127.0.0.1/80\" 2>/dev/null") == 0;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ready) << "nginx did not answer";

    const std::string path = fs::path(VEXA_PAIRGAP).parent_path().string() + ":" +
                             fs::path(VEXA_RATEFETCH).parent_path().string() + ":" +
                             fs::path(VEXA_PLOT).parent_path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    const std::regex picture(R"(-o\s+(\S+\.(png|svg)))");
    for (const auto& c : commands) {
        SCOPED_TRACE("README.md:" + std::to_string(c.line) + ": $ " + c.text);
        const auto r =
                vexa_test::run({"ip", "netns", "exec", ns.name(), "env", "PATH=" + path, "bash", "-c",
                                "set -o pipefail; cd '" + work.string() + "' && { " + c.text + "\n} 2>&1"},
                               120);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(0, r.status) << r.out;
        const auto printed = lines_of(r.out);
        EXPECT_TRUE(matches(c.output, 0, printed, 0)) << "shown:\n"
                                                      << joined(c.output) << "printed:\n"
                                                      << r.out;
        std::smatch m;
        if (std::regex_search(c.text, m, picture)) {
            const auto check = vexa_test::run({VEXA_PYTHON3, VEXA_SOURCE_DIR "/tests/support/image_check.py",
                                               (work / m[1].str()).string()},
                                              60);
            EXPECT_EQ(0, check.status) << m[1].str() << ": " << check.err;
        }
    }
    nginx.signal(SIGTERM);
    nginx.wait(10);
}

} // namespace

// ctest label: root
// scripts/demo --keep leaves the README's further examples the server they fetch from: the
// pictures' commands run as written in the shell of scripts/demo --shell, and scripts/demo --stop
// removes what was kept (the nginx by the PID it wrote, the namespace, the files).

#include "support/process.hpp"
#include "support/readme_blocks.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string demo = VEXA_SOURCE_DIR "/scripts/demo";
// A name of the test's own: other runs of the tests, and a demo a user kept, stay apart.
const std::string name = "vexa-demo-test-" + std::to_string(getpid());
const std::string named = "VEXA_DEMO_NAME=" + name;

// Whatever happens, nothing kept outlives the test.
class kept_demo {
public:
    kept_demo() = default;
    kept_demo(const kept_demo&) = delete;
    kept_demo& operator=(const kept_demo&) = delete;
    ~kept_demo() {
        try {
            vexa_test::run({"env", named, demo, "--stop"}, 60);
        } catch (...) {
            // A destructor must not throw; the next run's --keep names what is left.
        }
    }
};

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(demo, keeps_its_server_for_the_readme_s_pictures_until_stopped) {
    std::vector<vexa_test::readme_command> pictures;
    for (const auto& c : vexa_test::checked_commands(vexa_test::readme_lines()))
        if (c.heading == "Pictures of a run") pictures.push_back(c);
    ASSERT_FALSE(pictures.empty()) << "README.md has no checked block under \"Pictures of a run\"";

    const kept_demo guard;
    // The programs as built here: the demo builds nothing then.
    const std::vector<std::string> argv{"env",
                                        named,
                                        std::string("PAIRGAP=") + VEXA_PAIRGAP,
                                        std::string("RATEFETCH=") + VEXA_RATEFETCH,
                                        std::string("VEXA_PLOT=") + VEXA_PLOT,
                                        demo,
                                        "--keep"};
    const auto kept = vexa_test::run(argv, 180);
    ASSERT_FALSE(kept.timed_out);
    ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
    EXPECT_NE(kept.out.find("kept: nginx serves http://127.0.0.1/big.bin in the namespace " + name + "\n"),
              std::string::npos)
            << kept.out;
    const std::string nginx = first_line("/run/" + name + "/nginx.pid");
    ASSERT_TRUE(std::regex_match(nginx, std::regex("[0-9]+"))) << nginx;
    EXPECT_TRUE(fs::exists("/proc/" + nginx));
    const auto again = vexa_test::run({"env", named, demo, "--keep"}, 30);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "scripts/demo: a kept demo is there already: scripts/demo --stop removes it\n");

    // The commands as a user types them into the kept shell, each stopping it where it fails.
    char dir[] = "/tmp/vexa-demo-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string typed = "set -o pipefail\ncd '" + std::string(dir) + "' || exit 1\n";
    for (const auto& c : pictures) typed += c.text + " || exit 1\n";
    typed += "exit 0\n";
    const auto shell = vexa_test::run(
            {"env", named, "bash", "-c", "'" + demo + "' --shell <<'END'\n" + typed + "END\n"}, 180);
    EXPECT_FALSE(shell.timed_out);
    EXPECT_EQ(shell.status, 0) << shell.out << shell.err;
    const std::regex picture(R"(-o\s+(\S+\.(png|svg)))");
    for (const auto& c : pictures) {
        std::smatch m;
        if (!std::regex_search(c.text, m, picture)) continue;
        SCOPED_TRACE(c.text);
        const auto check = vexa_test::run({VEXA_PYTHON3, VEXA_SOURCE_DIR "/tests/support/image_check.py",
                                           std::string(dir) + "/" + m[1].str()},
                                          60);
        EXPECT_EQ(check.status, 0) << check.err;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);

    const auto stop = vexa_test::run({"env", named, demo, "--stop"}, 60);
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out,
              "==> stopped the demo's nginx, removed the namespace " + name + " and /run/" + name + "\n");
    EXPECT_FALSE(fs::exists("/run/netns/" + name));
    EXPECT_FALSE(fs::exists("/run/" + name));
    EXPECT_FALSE(fs::exists("/proc/" + nginx));
    const auto nothing = vexa_test::run({"env", named, demo, "--stop"}, 30);
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.err, "scripts/demo: nothing kept to stop\n");
}

} // namespace

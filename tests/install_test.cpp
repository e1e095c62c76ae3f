// The installed tree and the Debian package as users get them: a staged `cmake --install`, a
// consumer that finds the library through find_package and through pkg-config, and the .deb's
// file list, control data and postinst.

#include "support/process.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A directory of the test's own below the system's temporary directory, removed at the end.
class temp_dir {
public:
    temp_dir() {
        std::string tmpl = (fs::temp_directory_path() / "vexa-install-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    ~temp_dir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string describe(const std::vector<std::string>& argv, const vexa_test::result& r) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    return line + "-> status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") +
           "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// Runs a step that must succeed; a failure shows the command and both streams.
vexa_test::result must_run(const std::vector<std::string>& argv, double timeout = 90) {
    auto r = vexa_test::run(argv, timeout);
    EXPECT_EQ(0, r.status) << describe(argv, r);
    return r;
}

const fs::path build_dir = VEXA_BINARY_DIR;
const fs::path source_dir = VEXA_SOURCE_DIR;

#ifdef VEXA_PAIRGAP
constexpr bool have_pairgap = true;
#else
constexpr bool have_pairgap = false;
#endif
#ifdef VEXA_RATEFETCH
constexpr bool have_ratefetch = true;
#else
constexpr bool have_ratefetch = false;
#endif

std::vector<std::string> source_headers() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(source_dir / "vexa")) {
        if (entry.path().extension() == ".hpp") names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every file a user of the installed tree relies on, relative to the prefix.
std::vector<std::string> expected_files() {
    std::vector<std::string> files = {
            "lib/cmake/vexa/vexaConfig.cmake",
            "lib/cmake/vexa/vexaConfigVersion.cmake",
            "lib/cmake/vexa/vexaTargets.cmake",
            "lib/pkgconfig/vexa.pc",
    };
    for (const auto& h : source_headers()) files.push_back("include/vexa/" + h);
    if (have_pairgap) files.insert(files.end(), {"bin/pairgap", "share/man/man8/pairgap.8"});
    if (have_ratefetch) files.insert(files.end(), {"bin/ratefetch", "share/man/man1/ratefetch.1"});
    return files;
}

void install_into(const fs::path& prefix) {
    must_run({"cmake", "--install", build_dir.string(), "--prefix", prefix.string()});
}

const char consumer_main[] = R"(#include <vexa/formatter.hpp>
#include <vexa/lexical_cast.hpp>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    const int length = vexa::lexical_cast<int>(std::string(argc > 1 ? argv[1] : "0"));
    std::cout << (vexa::basic_formatter<char>("%d bytes") % (length + 8)).str() << std::endl;
}
)";

TEST(install, staged_prefix_holds_programs_headers_packages_and_man_pages) {
    temp_dir tmp;
    const fs::path prefix = tmp.path() / "prefix";
    install_into(prefix);

    for (const auto& file : expected_files()) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(fs::is_regular_file(prefix / file));
    }
    // Nothing but the headers goes into include/vexa: no sources, no editor files.
    std::vector<std::string> installed;
    for (const auto& entry : fs::directory_iterator(prefix / "include/vexa")) {
        installed.push_back(entry.path().filename().string());
    }
    std::sort(installed.begin(), installed.end());
    EXPECT_EQ(source_headers(), installed);

    for (const char* program : {"bin/pairgap", "bin/ratefetch"}) {
        if (!fs::exists(prefix / program)) continue;
        SCOPED_TRACE(program);
        EXPECT_EQ(0, access((prefix / program).c_str(), X_OK));
    }

    // The pages must format without a single warning.
    for (const char* page : {"share/man/man8/pairgap.8", "share/man/man1/ratefetch.1"}) {
        if (!fs::exists(prefix / page)) continue;
        SCOPED_TRACE(page);
        auto r = must_run({"groff", "-man", "-Tutf8", "-ww", "-z", (prefix / page).string()});
        EXPECT_EQ("", r.err);
    }
}

TEST(install, consumer_builds_with_find_package_and_pkg_config) {
    temp_dir tmp;
    const fs::path prefix = tmp.path() / "prefix";
    install_into(prefix);

    const fs::path project = tmp.path() / "consumer";
    write_file(project / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\n"
                                           "project(consumer LANGUAGES CXX)\n"
                                           "find_package(vexa 0.13 REQUIRED)\n"
                                           "add_executable(consumer main.cpp)\n"
                                           "target_link_libraries(consumer PRIVATE vexa::vexa)\n");
    write_file(project / "main.cpp", consumer_main);
    const fs::path build = tmp.path() / "consumer-build";
    must_run({"cmake", "-S", project.string(), "-B", build.string(), "-G", "Ninja",
              "-DCMAKE_PREFIX_PATH=" + prefix.string()});
    // The include path must come from the installed tree, never from the source tree.
    const std::string targets = read_file(prefix / "lib/cmake/vexa/vexaTargets.cmake");
    EXPECT_EQ(std::string::npos, targets.find(source_dir.string()));
    must_run({"cmake", "--build", build.string()});
    EXPECT_EQ("1458 bytes\n", must_run({(build / "consumer").string(), "1450"}).out);

    // pkg-config: the version, and an include path that leads to the staged headers wherever the
    // tree was put.
    const std::string pc_path = "PKG_CONFIG_PATH=" + (prefix / "lib/pkgconfig").string();
    EXPECT_EQ("0.13.2\n", must_run({"env", pc_path, "pkg-config", "--modversion", "vexa"}).out);
    std::string cflags = must_run({"env", pc_path, "pkg-config", "--cflags", "vexa"}).out;
    while (!cflags.empty() && (cflags.back() == '\n' || cflags.back() == ' ')) cflags.pop_back();
    ASSERT_EQ(0u, cflags.rfind("-I", 0)) << cflags;
    ASSERT_EQ(std::string::npos, cflags.find(' ')) << cflags;
    EXPECT_TRUE(fs::equivalent(cflags.substr(2), prefix / "include")) << cflags;

    const fs::path exe = tmp.path() / "consumer-pc";
    must_run({"env", pc_path, "sh", "-c",
              "g++ -std=c++17 $(pkg-config --cflags vexa) -o '" + exe.string() + "' '" +
                      (project / "main.cpp").string() + "'"});
    EXPECT_EQ("8 bytes\n", must_run({exe.string()}).out);
}

// Before 1.0 a minor release may break the interface: only 0.13.x satisfies a request for 0.13.
TEST(install, package_version_matches_only_the_same_minor_release) {
    temp_dir tmp;
    const fs::path prefix = tmp.path() / "prefix";
    install_into(prefix);

    struct row {
        const char* request;
        bool found;
    };
    const row rows[] = {
            {"", true},
            {"0.13", true},
            {"0.13.2", true},
            {"0.13.1", true},  // an older patch release is still compatible
            {"0.13.3", false}, // newer than what is installed
            {"0.12", false},
            {"0.14", false},
            {"1.0", false},
            {"0.13...<0.14", true},
            {"0.12...<0.14", false}, // a range must stay within one minor release
    };
    int serial = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.request);
        const fs::path project = tmp.path() / ("version-" + std::to_string(serial++));
        write_file(project / "CMakeLists.txt", std::string("cmake_minimum_required(VERSION 3.19)\n"
                                                           "project(version_probe LANGUAGES NONE)\n"
                                                           "find_package(vexa ") +
                                                       r.request +
                                                       " REQUIRED)\n"
                                                       "if(NOT TARGET vexa::vexa)\n"
                                                       "  message(FATAL_ERROR \"no vexa::vexa\")\n"
                                                       "endif()\n");
        auto res = vexa_test::run({"cmake", "-S", project.string(), "-B", (project / "build").string(),
                                   "-DCMAKE_PREFIX_PATH=" + prefix.string()},
                                  60);
        EXPECT_EQ(r.found, res.status == 0) << res.err;
    }
}

// The .deb: its files, its control data, and what its postinst does with and without setcap.
TEST(install, debian_package_holds_everything_and_grants_the_capability) {
    temp_dir tmp;
    const fs::path out = tmp.path() / "packages";
    must_run({"cpack", "-G", "DEB", "--config", (build_dir / "CPackConfig.cmake").string(), "-B",
              out.string()},
             110);
    std::vector<fs::path> debs;
    for (const auto& entry : fs::directory_iterator(out)) {
        if (entry.path().extension() == ".deb") debs.push_back(entry.path());
    }
    ASSERT_EQ(1u, debs.size());
    const std::string deb = debs.front().string();
    EXPECT_EQ(0u, debs.front().filename().string().rfind("vexa_0.13.2_", 0)) << deb;

    // "-rwxr-xr-x root/root 12345 2026-12-22 01:00 ./usr/bin/pairgap": file name to mode and owner.
    const std::string listing = must_run({"dpkg-deb", "-c", deb}).out;
    std::map<std::string, std::string> files;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, name;
        if (fields >> mode >> owner >> size >> date >> time >> name && name.rfind("./", 0) == 0) {
            files[name.substr(2)] = mode + " " + owner;
        }
    }
    for (const auto& file : expected_files()) {
        SCOPED_TRACE(file);
        EXPECT_EQ(1u, files.count("usr/" + file)) << listing;
    }
    for (const char* program : {"usr/bin/pairgap", "usr/bin/ratefetch"}) {
        if (files.count(program)) {
            EXPECT_EQ("-rwxr-xr-x root/root", files[program]) << program;
        }
    }

    const fs::path control = tmp.path() / "control";
    must_run({"dpkg-deb", "-e", deb, control.string()});
    const std::string fields = read_file(control / "control");
    for (const char* field : {"Package: vexa\n", "Version: 0.13.2\n", "Section: net\n",
                              "Maintainer: ", "Recommends: libcap2-bin\n"}) {
        SCOPED_TRACE(field);
        EXPECT_NE(std::string::npos, fields.find(field)) << fields;
    }
    if (have_pairgap || have_ratefetch) {
        const auto depends = fields.find("\nDepends: ");
        ASSERT_NE(std::string::npos, depends) << fields;
        EXPECT_NE(std::string::npos, fields.find("libc6", depends)) << fields;
    }
    if (!have_pairgap) return;

    const fs::path postinst = control / "postinst";
    ASSERT_TRUE(fs::is_regular_file(postinst));
    EXPECT_EQ(0, access(postinst.c_str(), X_OK));

    // Unpacked into a root of its own, which dpkg names to maintainer scripts in DPKG_ROOT.
    const fs::path root = tmp.path() / "root";
    must_run({"dpkg-deb", "-x", deb, root.string()});
    const std::string dpkg_root = "DPKG_ROOT=" + root.string();
    const std::string pairgap = (root / "usr/bin/pairgap").string();

    // Without setcap on the PATH: a message saying so, and the installation goes on.
    auto r = must_run({"env", "PATH=/nonexistent", dpkg_root, "/bin/sh", postinst.string(), "configure"});
    EXPECT_NE(std::string::npos,
              r.err.find("setcap not found (package libcap2-bin), cap_net_raw not granted"))
            << r.err;
    EXPECT_EQ("", must_run({"getcap", pairgap}).out);

    if (geteuid() != 0) GTEST_SKIP() << "granting a file capability needs root";
    // dpkg itself installs the package into an empty root of its own (without chroot, so the
    // script finds the host's setcap) and removes it again.
    const fs::path target = tmp.path() / "target";
    fs::create_directories(target / "var/lib/dpkg/info");
    fs::create_directories(target / "var/lib/dpkg/updates");
    write_file(target / "var/lib/dpkg/status", "");
    const std::vector<std::string> dpkg = {"dpkg", "--root=" + target.string(), "--force-script-chrootless",
                                           "--force-depends", "--log=/dev/null"};
    auto install = dpkg;
    install.insert(install.end(), {"-i", deb});
    r = must_run(install);
    const std::string installed = (target / "usr/bin/pairgap").string();
    EXPECT_NE(std::string::npos, r.out.find("pairgap: granted cap_net_raw to " + installed + "\n")) << r.out;
    EXPECT_EQ(installed + " cap_net_raw=ep\n", must_run({"getcap", installed}).out);
    auto remove = dpkg;
    remove.insert(remove.end(), {"-r", "vexa"});
    must_run(remove);
    EXPECT_FALSE(fs::exists(target / "usr")) << "files left after dpkg -r";
}

// VEXA_SETCAP grants the capability on the installed file, DESTDIR included, and fails clearly
// without setcap.
TEST(install, setcap_option_grants_the_capability_at_install_time) {
    if (!have_pairgap) GTEST_SKIP() << "pairgap is not built";
    if (geteuid() != 0) GTEST_SKIP() << "granting a file capability needs root";
    temp_dir tmp;
    const fs::path build = tmp.path() / "build";
    must_run({"cmake", "-S", source_dir.string(), "-B", build.string(), "-G", "Ninja",
              "-DCMAKE_BUILD_TYPE=Release", "-DVEXA_BUILD_TESTS=OFF", "-DVEXA_SETCAP=ON"});
    must_run({"cmake", "--build", build.string()}, 110);

    const fs::path stage = tmp.path() / "stage";
    auto r = must_run(
            {"env", "DESTDIR=" + stage.string(), "cmake", "--install", build.string(), "--prefix", "/usr"});
    const std::string pairgap = (stage / "usr/bin/pairgap").string();
    EXPECT_EQ(pairgap + " cap_net_raw=ep\n", must_run({"getcap", pairgap}).out) << r.out;

    // The point of it: a user without rights can now probe. In a namespace of its own, whose ping
    // group range stays closed, only the capability can open the socket; without it the same
    // run fails.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    vexa_test::netns ns;
    const std::vector<std::string> probe = {pairgap, "127.0.0.1", "-n", "2", "-t", "2"};
    const std::string unprivileged = "65534"; // nobody, nogroup
    r = vexa_test::run(probe, 30, ns.name(), unprivileged);
    EXPECT_EQ(0, r.status) << r.err;
    must_run({"setcap", "-r", pairgap});
    r = vexa_test::run(probe, 30, ns.name(), unprivileged);
    EXPECT_EQ(255, r.status) << r.err;

    must_run({"cmake", "-DVEXA_SETCAP_PROGRAM=/nonexistent/setcap", build.string()});
    r = vexa_test::run({"cmake", "--install", build.string(), "--prefix", (tmp.path() / "other").string()},
                       60);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("VEXA_SETCAP is ON but setcap was not found")) << r.err;
}

} // namespace

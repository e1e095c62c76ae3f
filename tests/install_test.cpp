// ctest label: root
// The installed tree and the Debian packages as users get them: a staged `cmake --install`, a
// consumer that finds the library through find_package and through pkg-config, one that adds the
// source tree with add_subdirectory, the two .debs' file lists, control data and postinst, and
// both packages installed on this machine with apt and purged again.

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A directory of the test's own, removed at the end; its paths as the filesystem's.
class temp_dir {
public:
    fs::path path() const { return dir_.path(); }

private:
    vexa_test::temp_dir dir_{"vexa-install"};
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

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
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
constexpr bool have_tools = have_pairgap || have_ratefetch;

const char tools_package[] = "vexa-tools";
const char dev_package[] = "libvexa-dev";

// The library's headers, the seam's folder (platform/) included, relative to vexa/.
std::vector<std::string> source_headers() {
    std::vector<std::string> names;
    const fs::path root = source_dir / "vexa";
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().extension() == ".hpp")
            names.push_back(entry.path().lexically_relative(root).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every file of a package, relative to the prefix.
std::set<std::string> dev_files() {
    std::set<std::string> files = {
            "share/cmake/vexa/vexaConfig.cmake",  "share/cmake/vexa/vexaConfigVersion.cmake",
            "share/cmake/vexa/vexaTargets.cmake", "share/pkgconfig/vexa.pc",
            "share/doc/libvexa-dev/copyright",    "share/doc/libvexa-dev/changelog.gz",
    };
    for (const auto& h : source_headers()) files.insert("include/vexa/" + h);
    return files;
}

std::set<std::string> tools_files() {
    std::set<std::string> files;
    if (!have_tools) return files;
    files = {"share/doc/vexa-tools/copyright", "share/doc/vexa-tools/changelog.gz"};
    if (have_pairgap)
        files.insert(
                {"bin/pairgap", "share/man/man8/pairgap.8.gz", "share/bash-completion/completions/pairgap"});
    if (have_ratefetch)
        files.insert({"bin/ratefetch", "share/man/man1/ratefetch.1.gz",
                      "share/bash-completion/completions/ratefetch"});
    files.insert({"bin/vexa-plot", "share/man/man1/vexa-plot.1.gz"});
    return files;
}

// The files (not directories) below root, relative to it.
std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) files.insert(entry.path().lexically_relative(root).string());
    }
    return files;
}

void install_into(const fs::path& prefix) {
    must_run({"cmake", "--install", build_dir.string(), "--prefix", prefix.string()});
}

// A project that finds the library with find_package and prints where it found it, or, given
// -DVEXA_SOURCE=<source tree>, adds the tree with add_subdirectory.
const fs::path consumer_dir = source_dir / "tests/consumer";
const fs::path consumer_main = consumer_dir / "main.cpp";

// A value from a build tree's CMakeCache.txt ("NAME:TYPE=value"); "<unset>" when it is not there.
std::string cache_value(const fs::path& build, const std::string& name) {
    std::istringstream lines(read_file(build / "CMakeCache.txt"));
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        const auto equals = line.find('=');
        if (colon == std::string::npos || equals == std::string::npos || colon > equals) continue;
        if (line.compare(0, colon, name) == 0 && colon == name.size()) return line.substr(equals + 1);
    }
    return "<unset>";
}

// Configures and builds the consumer (extra: cmake arguments); its configure output.
std::string build_consumer(const fs::path& build, std::vector<std::string> extra) {
    std::vector<std::string> configure = {"cmake", "-S",   consumer_dir.string(), "-B", build.string(),
                                          "-G",    "Ninja"};
    configure.insert(configure.end(), extra.begin(), extra.end());
    std::string out = must_run(configure).out;
    must_run({"cmake", "--build", build.string()});
    EXPECT_EQ("1458 bytes\n", must_run({(build / "consumer").string(), "1450"}).out);
    return out;
}

// Compiles the consumer with the flags pkg-config gives (env: the variables for pkg-config).
void build_with_pkg_config(const fs::path& main, const fs::path& exe, const std::vector<std::string>& env) {
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"sh", "-c",
                             "g++ -std=c++17 $(pkg-config --cflags vexa) -o '" + exe.string() + "' '" +
                                     main.string() + "'"});
    must_run(argv);
    EXPECT_EQ("8 bytes\n", must_run({exe.string()}).out);
}

// The licence paragraph of a machine-readable copyright file, back to LICENSE's plain text.
std::string license_paragraph(const std::string& copyright) {
    std::istringstream lines(copyright);
    std::string text;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("License: ", 0) == 0) {
            inside = true;
            continue;
        }
        if (!inside) continue;
        if (line.empty() || line[0] != ' ') break;
        text += line == " ." ? "\n" : line.substr(1) + "\n";
    }
    return text;
}

TEST(install, staged_prefix_holds_both_packages_files_and_nothing_else) {
    temp_dir tmp;
    const fs::path prefix = tmp.path() / "prefix";
    install_into(prefix);

    std::set<std::string> expected = dev_files();
    const std::set<std::string> tools = tools_files();
    expected.insert(tools.begin(), tools.end());
    EXPECT_EQ(expected, files_below(prefix));

    for (const char* program : {"bin/pairgap", "bin/ratefetch", "bin/vexa-plot"}) {
        if (!fs::exists(prefix / program)) continue;
        SCOPED_TRACE(program);
        EXPECT_EQ(0, access((prefix / program).c_str(), X_OK));
    }

    // The pages must format without a single warning, and mandoc must be able to read them
    // (its date included).
    for (const char* page :
         {"share/man/man8/pairgap.8.gz", "share/man/man1/ratefetch.1.gz", "share/man/man1/vexa-plot.1.gz"}) {
        if (!fs::exists(prefix / page)) continue;
        SCOPED_TRACE(page);
        const std::string file = (prefix / page).string();
        auto r = must_run({"sh", "-c", "gzip -dc '" + file + "' | groff -man -Tutf8 -ww -z"});
        EXPECT_EQ("", r.err);
        r = must_run({"sh", "-c", "gzip -dc '" + file + "' | mandoc -Tlint -W warning"});
        EXPECT_EQ("", r.out + r.err);
    }

    // Each package's copyright file carries LICENSE's text word for word.
    const std::string license = read_file(source_dir / "LICENSE");
    const std::string body = license.substr(license.find("Permission is hereby granted"));
    for (const char* package : {tools_package, dev_package}) {
        const fs::path copyright = prefix / "share/doc" / package / "copyright";
        if (!fs::exists(copyright)) continue;
        SCOPED_TRACE(package);
        const std::string text = read_file(copyright);
        EXPECT_EQ(0u,
                  text.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n",
                             0));
        EXPECT_NE(std::string::npos, text.find("\nCopyright: 2026 The vexa authors\nLicense: Expat\n"))
                << text;
        EXPECT_EQ(body, license_paragraph(text));
    }
}

TEST(install, consumer_builds_with_find_package_and_pkg_config) {
    temp_dir tmp;
    const fs::path prefix = tmp.path() / "prefix";
    install_into(prefix);

    const std::string configured =
            build_consumer(tmp.path() / "consumer-build", {"-DCMAKE_PREFIX_PATH=" + prefix.string()});
    EXPECT_NE(std::string::npos,
              configured.find("vexa from " + (prefix / "share/cmake/vexa").string() + "\n"))
            << configured;
    // The include path must come from the installed tree, never from the source tree.
    const std::string targets = read_file(prefix / "share/cmake/vexa/vexaTargets.cmake");
    EXPECT_EQ(std::string::npos, targets.find(source_dir.string()));

    // pkg-config: the version, and the staged include directory as a plain path.
    const std::string pc_path = "PKG_CONFIG_PATH=" + (prefix / "share/pkgconfig").string();
    EXPECT_EQ("0.14.0\n", must_run({"env", pc_path, "pkg-config", "--modversion", "vexa"}).out);
    EXPECT_EQ("-I" + (prefix / "include").string(),
              trimmed(must_run({"env", pc_path, "pkg-config", "--cflags", "vexa"}).out));
    build_with_pkg_config(consumer_main, tmp.path() / "consumer-pc", {pc_path});

    // A tree moved after installing: pkg-config finds the prefix from the file's place.
    const fs::path moved = tmp.path() / "moved";
    fs::rename(prefix, moved);
    EXPECT_EQ("-I" + (moved / "include").string(),
              trimmed(must_run({"env", "PKG_CONFIG_PATH=" + (moved / "share/pkgconfig").string(),
                                "pkg-config", "--define-prefix", "--cflags", "vexa"})
                              .out));
}

// vexa added with add_subdirectory leaves the parent's build type as the parent has it (none
// included); its default is for its own build alone.
TEST(subproject, build_type_stays_the_parents) {
    temp_dir tmp;
    struct row {
        const char* why;
        bool subproject;
        std::string given; // -DCMAKE_BUILD_TYPE=, none when empty
        std::string kept;  // in the cache after configuring
    };
    const row rows[] = {
            {"a parent without a build type keeps none", true, "", ""},
            {"a parent's Debug stays Debug", true, "Debug", "Debug"},
            {"vexa on its own defaults to RelWithDebInfo", false, "", "RelWithDebInfo"},
            {"vexa on its own keeps the one it is given", false, "Release", "Release"},
    };
    int serial = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        const fs::path build = tmp.path() / ("build-" + std::to_string(serial++));
        std::vector<std::string> argv = {"cmake",
                                         "-S",
                                         (r.subproject ? consumer_dir : source_dir).string(),
                                         "-B",
                                         build.string(),
                                         "-G",
                                         "Ninja",
                                         "-DVEXA_BUILD_PROGRAMS=OFF"};
        argv.push_back(r.subproject ? "-DVEXA_SOURCE=" + source_dir.string() : "-DVEXA_BUILD_TESTS=OFF");
        if (!r.given.empty()) argv.push_back("-DCMAKE_BUILD_TYPE=" + r.given);
        must_run(argv);
        EXPECT_EQ(r.kept, cache_value(build, "CMAKE_BUILD_TYPE"));
    }
}

// A parent builds and links vexa::vexa from the source tree, with vexa's programs but without its
// tests and install rules; the usage texts it sets reach pairgap.
TEST(subproject, consumer_builds_with_add_subdirectory) {
    temp_dir tmp;
    const fs::path build = tmp.path() / "build";
    build_consumer(build, {"-DVEXA_SOURCE=" + source_dir.string(),
                           "-DVEXA_HOMEPAGE_URL=https://parent.example.invalid/",
                           "-DVEXA_BUGREPORT=bugs@parent.example.invalid"});
    EXPECT_EQ("OFF", cache_value(build, "VEXA_BUILD_TESTS"));
    EXPECT_EQ("OFF", cache_value(build, "VEXA_INSTALL"));

    const auto usage = vexa_test::run({(build / "vexa/pairgap/pairgap").string()}, 30);
    EXPECT_EQ(255, usage.status);
    EXPECT_NE(std::string::npos, usage.err.find("<https://parent.example.invalid/>\n")) << usage.err;
    EXPECT_NE(std::string::npos, usage.err.find("<bugs@parent.example.invalid>\n")) << usage.err;
}

// Before 1.0 a minor release may break the interface: only 0.14.x satisfies a request for 0.14.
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
            {"0.14", true},
            {"0.14.0", true},
            {"0.14.1", false}, // newer than what is installed
            {"0.13", false},
            {"0.13.2", false}, // the release before the headers moved
            {"0.15", false},
            {"1.0", false},
            {"0.14...<0.15", true},
            {"0.13...<0.15", false}, // a range must stay within one minor release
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

// The two .debs that CPack makes from the build, by package name.
std::map<std::string, fs::path> make_packages(const fs::path& out) {
    must_run({"cpack", "-G", "DEB", "--config", (build_dir / "CPackConfig.cmake").string(), "-B",
              out.string()},
             110);
    std::map<std::string, fs::path> debs;
    for (const auto& entry : fs::directory_iterator(out)) {
        if (entry.path().extension() != ".deb") continue;
        const std::string name = entry.path().filename().string();
        debs[name.substr(0, name.find('_'))] = entry.path();
    }
    return debs;
}

// "-rwxr-xr-x root/root 12345 2026-12-22 01:00 ./usr/bin/pairgap": file name to mode and owner, for
// every entry that is not a directory.
std::map<std::string, std::string> package_files(const fs::path& deb) {
    const std::string listing = must_run({"dpkg-deb", "-c", deb.string()}).out;
    std::map<std::string, std::string> files;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, name;
        if (fields >> mode >> owner >> size >> date >> time >> name && name.rfind("./", 0) == 0 &&
            mode[0] != 'd') {
            files[name.substr(2)] = mode + " " + owner;
        }
    }
    return files;
}

struct package_case {
    const char* name;
    std::set<std::string> (*files)();
    std::string file_name_prefix;
    std::vector<std::string> fields; // lines the control file must hold
    bool depends;                    // whether it has a Depends field
};

void PrintTo(const package_case& c, std::ostream* os) {
    *os << c.name;
}

const package_case package_cases[] = {
        {tools_package,
         tools_files,
         "vexa-tools_0.14.0_",
         {"Package: vexa-tools", "Version: 0.14.0", "Section: net", "Priority: optional", "Source: vexa",
          "Recommends: libcap2-bin, python3-matplotlib", "Conflicts: vexa", "Replaces: vexa",
          "Description: network path and download-rate measurement tools"},
         true},
        {dev_package,
         dev_files,
         "libvexa-dev_0.14.0_all.deb",
         {"Package: libvexa-dev", "Version: 0.14.0", "Architecture: all", "Section: libdevel",
          "Priority: optional", "Source: vexa", "Conflicts: vexa", "Replaces: vexa",
          "Description: header-only C++17 library for network measurement tools"},
         false},
};

class debian_package : public ::testing::TestWithParam<package_case> {};

// Its files with their modes, and its control data.
TEST_P(debian_package, holds_its_files_and_control_data) {
    const package_case& c = GetParam();
    if (c.files().empty()) GTEST_SKIP() << "no programs built, so no " << c.name;
    temp_dir tmp;
    auto debs = make_packages(tmp.path() / "packages");
    std::set<std::string> names;
    for (const auto& d : debs) names.insert(d.first);
    const std::set<std::string> both = {tools_package, dev_package};
    EXPECT_EQ(have_tools ? both : std::set<std::string>{dev_package}, names);
    ASSERT_EQ(1u, debs.count(c.name));
    const fs::path deb = debs[c.name];
    EXPECT_EQ(0u, deb.filename().string().rfind(c.file_name_prefix, 0)) << deb;

    const auto files = package_files(deb);
    std::set<std::string> listed;
    for (const auto& f : files) listed.insert(f.first);
    std::set<std::string> expected;
    for (const auto& f : c.files()) expected.insert("usr/" + f);
    EXPECT_EQ(expected, listed);
    for (const auto& f : files) {
        SCOPED_TRACE(f.first);
        const bool program = f.first.rfind("usr/bin/", 0) == 0;
        EXPECT_EQ(program ? "-rwxr-xr-x root/root" : "-rw-r--r-- root/root", f.second);
    }

    const fs::path control = tmp.path() / "control";
    must_run({"dpkg-deb", "-e", deb.string(), control.string()});
    const std::string fields = "\n" + read_file(control / "control");
    for (const auto& field : c.fields) {
        SCOPED_TRACE(field);
        EXPECT_NE(std::string::npos, fields.find("\n" + field + "\n")) << fields;
    }
    const auto depends = fields.find("\nDepends: ");
    EXPECT_EQ(c.depends, depends != std::string::npos) << fields;
    if (c.depends) {
        EXPECT_NE(std::string::npos, fields.find("libc6", depends)) << fields;
        // vexa-plot's interpreter.
        const std::string line = fields.substr(depends + 1, fields.find('\n', depends + 1) - depends - 1);
        EXPECT_NE(std::string::npos, (line + ",").find(" python3,")) << line;
    }
    EXPECT_NE(std::string::npos, fields.find("\nMaintainer: ")) << fields;

    // The extended description: lines of at most 80 columns after the leading space.
    std::istringstream lines(fields.substr(fields.find("\nDescription: ") + 1));
    std::string line;
    std::getline(lines, line);
    int extended = 0;
    while (std::getline(lines, line) && !line.empty() && line[0] == ' ') {
        SCOPED_TRACE(line);
        EXPECT_LE(line.size(), 81u);
        ++extended;
    }
    EXPECT_GE(extended, 3);
}

std::string package_name(const ::testing::TestParamInfo<package_case>& info) {
    std::string n = info.param.name;
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
}

INSTANTIATE_TEST_SUITE_P(cpack, debian_package, ::testing::ValuesIn(package_cases), package_name);

// The programs' postinst with and without setcap, and dpkg installing the package into a root of
// its own and purging it without a trace.
TEST(install, tools_package_grants_the_capability_and_purges_clean) {
    if (!have_pairgap) GTEST_SKIP() << "pairgap is not built";
    temp_dir tmp;
    auto debs = make_packages(tmp.path() / "packages");
    ASSERT_EQ(1u, debs.count(tools_package));
    const std::string deb = debs[tools_package].string();

    const fs::path control = tmp.path() / "control";
    must_run({"dpkg-deb", "-e", deb, control.string()});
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
    // script finds the host's setcap), then purges it.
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
    auto purge = dpkg;
    purge.insert(purge.end(), {"-P", tools_package});
    must_run(purge);
    EXPECT_FALSE(fs::exists(target / "usr")) << "files left after dpkg -P";
    std::set<std::string> left;
    for (const auto& f : files_below(target / "var/lib/dpkg/info")) {
        if (f.find(tools_package) != std::string::npos) left.insert(f);
    }
    EXPECT_TRUE(left.empty()) << *left.begin();
}

// Whether dpkg knows a package as installed on this machine.
bool installed_here(const std::string& package) {
    const auto r = vexa_test::run({"dpkg-query", "-W", "-f=${db:Status-Status}", package}, 30);
    return r.status == 0 && r.out == "installed";
}

// Purges what a test installed on this machine, however the test ends.
class installed_packages {
public:
    explicit installed_packages(std::vector<std::string> names) : names_(std::move(names)) {}
    installed_packages(const installed_packages&) = delete;
    installed_packages& operator=(const installed_packages&) = delete;
    ~installed_packages() {
        if (purged_) return;
        try {
            purge();
        } catch (const std::exception&) {
            // No pipe or process left to run apt with: a throw from here would end every test.
        }
    }
    vexa_test::result purge() {
        purged_ = true;
        std::vector<std::string> argv = {"apt-get", "purge", "-y", "-q", "-o", "DPkg::Lock::Timeout=120"};
        argv.insert(argv.end(), names_.begin(), names_.end());
        return vexa_test::run(argv, 180);
    }

private:
    std::vector<std::string> names_;
    bool purged_ = false;
};

// The README's route: both packages installed with apt on this machine; a consumer finds the
// library in /usr with find_package and with pkg-config, a user without rights can probe; apt
// purges both and nothing of them is left.
TEST(install, both_packages_install_serve_consumers_and_purge_on_this_machine) {
    if (!have_pairgap) GTEST_SKIP() << "pairgap is not built";
    if (geteuid() != 0) GTEST_SKIP() << "installing packages needs root";
    if (vexa_test::run({"sh", "-c", "command -v apt-get"}, 10).status != 0) GTEST_SKIP() << "no apt-get";
    for (const char* package : {tools_package, dev_package, "vexa"}) {
        if (installed_here(package)) GTEST_SKIP() << package << " is installed on this machine: left alone";
    }
    temp_dir tmp;
    // apt reads the files as its own unprivileged user.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    auto debs = make_packages(tmp.path() / "packages");
    ASSERT_EQ(2u, debs.size());
    std::set<std::string> files;
    for (const auto& d : debs) {
        for (const auto& f : package_files(d.second)) files.insert("/" + f.first);
    }

    installed_packages guard({tools_package, dev_package});
    must_run({"apt-get", "install", "-y", "-q", "-o", "DPkg::Lock::Timeout=120", debs[tools_package].string(),
              debs[dev_package].string()},
             180);
    ASSERT_TRUE(installed_here(tools_package));
    ASSERT_TRUE(installed_here(dev_package));

    const std::string configured = build_consumer(tmp.path() / "consumer-build", {});
    EXPECT_NE(std::string::npos, configured.find("vexa from /usr/share/cmake/vexa\n")) << configured;
    // /usr/include is the compiler's own: pkg-config leaves it out.
    EXPECT_EQ("", trimmed(must_run({"env", "-u", "PKG_CONFIG_PATH", "pkg-config", "--cflags", "vexa"}).out));
    build_with_pkg_config(consumer_main, tmp.path() / "consumer-pc", {"-u", "PKG_CONFIG_PATH"});

    EXPECT_EQ("/usr/bin/pairgap cap_net_raw=ep\n", must_run({"getcap", "/usr/bin/pairgap"}).out);
    vexa_test::netns ns; // its ping group range is closed: only the capability opens the socket
    const auto r =
            vexa_test::run({"/usr/bin/pairgap", "127.0.0.1", "-n", "2", "-t", "2"}, 30, ns.name(), "65534");
    EXPECT_EQ(0, r.status) << r.err;

    const auto purged = guard.purge();
    EXPECT_EQ(0, purged.status) << purged.out << purged.err;
    EXPECT_FALSE(installed_here(tools_package));
    EXPECT_FALSE(installed_here(dev_package));
    for (const auto& f : files) {
        SCOPED_TRACE(f);
        EXPECT_FALSE(fs::exists(f));
    }
    for (const char* dir : {"/usr/include/vexa", "/usr/share/cmake/vexa", "/usr/share/doc/vexa-tools",
                            "/usr/share/doc/libvexa-dev"}) {
        EXPECT_FALSE(fs::exists(dir)) << dir;
    }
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
    // Staged for /usr: the pkg-config file names the final place, not the stage.
    EXPECT_NE(std::string::npos, read_file(stage / "usr/share/pkgconfig/vexa.pc").find("prefix=/usr\n"));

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

#pragma once
// Reads what pairgap leaves behind: the per-sample lines of -v, the kernel's count of echo requests.

#include "support/process.hpp"

#include <filesystem>
#include <regex>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vexa_test {

struct sample_line {
    int number;
    double send_ms;
    double recv_ms;
};

inline std::vector<sample_line> samples_of(const std::string& out) {
    static const std::regex line(R"((?:^|\n)sample (\d+) send (\d+\.\d{3}) ms recv (\d+\.\d{3}) ms(?=\n))");
    std::vector<sample_line> found;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        found.push_back({std::stoi((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3])});
    return found;
}

// Echo requests that left a namespace, from the kernel's ICMP and ICMPv6 counters (raw sockets
// included).
inline long out_echos(const vexa_test::netns& ns) {
    long total = -1;
    const vexa_test::result r = vexa_test::run({"cat", "/proc/net/snmp"}, 10, ns.name());
    std::istringstream in(r.out);
    std::string names, values;
    while (total < 0 && std::getline(in, names)) {
        if (names.compare(0, 6, "Icmp: ") != 0 || !std::getline(in, values)) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "OutEchos") total = std::stol(value);
    }
    if (total < 0) return -1;
    // One counter a line over IPv6.
    const vexa_test::result r6 = vexa_test::run({"cat", "/proc/net/snmp6"}, 10, ns.name());
    std::istringstream in6(r6.out);
    std::string name;
    long value = 0;
    while (in6 >> name >> value)
        if (name == "Icmp6OutEchos") return total + value;
    return -1;
}

#ifdef VEXA_PAIRGAP
// A copy of the built pairgap that any user can run: the build tree may lie below a directory that
// others cannot enter (a home directory). Made once per test program, removed at its exit.
inline const std::string& pairgap_for_anyone() {
    struct copy {
        std::string dir, path;
        copy() {
            char pattern[] = "/tmp/vexa-pairgap-XXXXXX";
            if (mkdtemp(pattern) == nullptr) return;
            dir = pattern;
            path = dir + "/pairgap";
            chmod(dir.c_str(), 0755);
            std::filesystem::copy_file(VEXA_PAIRGAP, path);
            chmod(path.c_str(), 0755);
        }
        ~copy() {
            std::error_code ignored;
            if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
        }
    };
    static const copy made;
    return made.path;
}
#endif

} // namespace vexa_test

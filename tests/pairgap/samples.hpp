#pragma once
// Reads what pairgap leaves behind: the per-sample lines of -v, the kernel's count of echo requests.

#include "support/process.hpp"

#include <regex>
#include <sstream>
#include <string>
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

// Echo requests that left a namespace, from the kernel's ICMP counters (raw sockets included).
inline long out_echos(const vexa_test::netns& ns) {
    const vexa_test::result r = vexa_test::run({"cat", "/proc/net/snmp"}, 10, ns.name());
    std::istringstream in(r.out);
    std::string names, values;
    while (std::getline(in, names)) {
        if (names.compare(0, 6, "Icmp: ") != 0 || !std::getline(in, values)) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "OutEchos") return std::stol(value);
    }
    return -1;
}

} // namespace vexa_test

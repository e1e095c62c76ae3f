#pragma once
// The line pairgap writes on standard error when its count of packets cannot give a report.

#include <string>
#include <vector>

namespace vexa_test {

// For the first "-n" of a command line whose value is below 6; empty otherwise.
inline std::string count_note(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "-n") continue;
        const int n = std::stoi(args[i + 1]);
        if (n <= 0) return "pairgap: -n " + args[i + 1] + " sends nothing\n";
        if (n < 6)
            return "pairgap: -n " + args[i + 1] +
                   " gives no report: a report needs 3 samples, one a pair (-n 6 or more)\n";
        return std::string();
    }
    return std::string();
}

} // namespace vexa_test

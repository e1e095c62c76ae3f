#pragma once
// Reads the per-sample lines that pairgap -v prints.

#include <regex>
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

} // namespace vexa_test

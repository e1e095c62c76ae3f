#pragma once
// README.md's console blocks marked <!-- checked -->: each command ("$ " lines) with the lines
// it prints and the heading it stands under.

#include <cstddef>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa_test {

struct readme_command {
    int line; // in README.md
    std::string text;
    std::vector<std::string> output;
    std::string heading; // the nearest "## " or "### " line above, without its marks
};

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::vector<std::string> readme_lines() {
    std::ifstream file(VEXA_SOURCE_DIR "/README.md");
    std::ostringstream text;
    text << file.rdbuf();
    return lines_of(text.str());
}

// The commands of the checked blocks, in order, each with the lines it prints.
inline std::vector<readme_command> checked_commands(const std::vector<std::string>& readme) {
    std::vector<readme_command> commands;
    std::string heading;
    for (std::size_t i = 0; i < readme.size(); ++i) {
        if (readme[i].rfind("## ", 0) == 0 || readme[i].rfind("### ", 0) == 0)
            heading = readme[i].substr(readme[i].find(' ') + 1);
        if (readme[i] != "<!-- checked -->") continue;
        if (i + 1 >= readme.size() || readme[i + 1].rfind("```", 0) != 0)
            throw std::runtime_error("README.md:" + std::to_string(i + 1) + ": no block after the mark");
        for (i += 2; i < readme.size() && readme[i].rfind("```", 0) != 0; ++i) {
            if (readme[i].rfind("$ ", 0) == 0)
                commands.push_back({static_cast<int>(i + 1), readme[i].substr(2), {}, heading});
            else if (!commands.empty())
                commands.back().output.push_back(readme[i]);
        }
    }
    return commands;
}

} // namespace vexa_test

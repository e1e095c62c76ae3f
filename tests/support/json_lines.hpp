#pragma once
// The programs' JSON Lines, parsed by Python's json module (support/json_lines.py) and handed back
// member by member with the type Python gave each, so that a test checks types and values alike.

#include "support/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace vexa_test {

struct json_member {
    std::string type; // null, bool, int, float, str, list, object
    std::string text; // the value as JSON text
};

struct json_event {
    std::string name;                           // the "event" member
    std::map<std::string, json_member> members; // all but the stamps below
    double time = 0;                            // "time": seconds since the Unix epoch
    bool schema = false;                        // "schema" was there (and 1)

    bool has(const std::string& m) const { return members.count(m) != 0; }
    const json_member& at(const std::string& m) const {
        const auto found = members.find(m);
        if (found == members.end()) throw std::out_of_range("no member " + m + " in " + name);
        return found->second;
    }
    std::string type(const std::string& m) const { return at(m).type; }
    double number(const std::string& m) const { return std::strtod(at(m).text.c_str(), nullptr); }
    long long integer(const std::string& m) const { return std::strtoll(at(m).text.c_str(), nullptr, 10); }
    // A text member without its quotes; the tests' texts need no unescaping.
    std::string text(const std::string& m) const {
        const std::string& t = at(m).text;
        return t.size() >= 2 ? t.substr(1, t.size() - 2) : t;
    }
    std::set<std::string> names() const {
        std::set<std::string> n;
        for (const auto& m : members) n.insert(m.first);
        return n;
    }
};

struct json_lines {
    bool parsed = false;
    std::string error; // Python's reason when not parsed
    std::vector<json_event> events;
};

// The stamps every event carries: "time", seconds since the Unix epoch to the microsecond, within
// ten minutes of this test's clock and never going back; "schema" 1 on the first event alone.
// Taken out of the members; empty when they are right, else what is wrong.
inline std::string take_stamps(std::vector<json_event>& events) {
    const double now = static_cast<double>(std::time(nullptr));
    double last = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        json_event& e = events[i];
        const std::string where = "event " + std::to_string(i + 1) + " (" + e.name + "): ";
        const auto t = e.members.find("time");
        if (t == e.members.end() || t->second.type != "float") return where + "no float time";
        const auto point = t->second.text.find('.');
        if (point != std::string::npos && t->second.text.size() - point - 1 > 6)
            return where + "time finer than a microsecond: " + t->second.text;
        e.time = std::strtod(t->second.text.c_str(), nullptr);
        if (e.time < now - 600 || e.time > now + 600) return where + "time far from now: " + t->second.text;
        if (e.time < last) return where + "time went back: " + t->second.text;
        last = e.time;
        e.members.erase(t);
        const auto s = e.members.find("schema");
        if ((s != e.members.end()) != (i == 0)) return where + "schema on the first event alone";
        if (s != e.members.end()) {
            if (s->second.type != "int" || s->second.text != "1") return where + "schema " + s->second.text;
            e.schema = true;
            e.members.erase(s);
        }
    }
    return std::string();
}

// Parses standard output as JSON Lines through python3; the stamps are checked and taken out, so
// that parsed is false when they are wrong.
inline json_lines parse_json_lines(const std::string& out) {
    json_lines result;
    char path[] = "/tmp/vexa-json-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    close(fd);
    {
        std::ofstream f(path, std::ios::binary);
        f << out;
    }
    const auto r = run({VEXA_PYTHON3, VEXA_SOURCE_DIR "/tests/support/json_lines.py", path}, 60);
    std::remove(path);
    if (r.status != 0) {
        result.error = r.err;
        return result;
    }
    result.parsed = true;
    std::string::size_type from = 0;
    while (from < r.out.size()) {
        auto end = r.out.find('\n', from);
        if (end == std::string::npos) end = r.out.size();
        const std::string row = r.out.substr(from, end - from);
        from = end + 1;
        std::vector<std::string> cell;
        std::string::size_type a = 0;
        for (int k = 0; k < 4; ++k) {
            const auto tab = row.find('\t', a);
            if (tab == std::string::npos) throw std::runtime_error("bad row: " + row);
            cell.push_back(row.substr(a, tab - a));
            a = tab + 1;
        }
        cell.push_back(row.substr(a));
        const std::size_t line = std::stoul(cell[0]);
        if (result.events.size() < line) result.events.resize(line);
        json_event& e = result.events[line - 1];
        e.name = cell[1];
        e.members[cell[2]] = json_member{cell[3], cell[4]};
    }
    result.error = take_stamps(result.events);
    result.parsed = result.error.empty();
    return result;
}

} // namespace vexa_test

#pragma once

// A run's JSON Lines: each event on one line, "event" first, then "time" (seconds since the Unix
// epoch, to the microsecond), and on the run's first line "schema", the version of the events'
// layout. Generic over the JSON type (the programs' nlohmann::ordered_json, or any with its
// contains, operator[], iteration and dump), so that the library needs no JSON of its own.

#include <cmath>
#include <string>

namespace vexa {

template<class Json>
class json_lines {
public:
    // Seconds since the Unix epoch: vexa::wall_seconds for a run.
    using clock_type = double (*)();

    json_lines(int schema, clock_type clock) : schema_(schema), clock_(clock) {}

    // The event stamped, as its line without the end of line. Invalid UTF-8 in a text (a host as
    // typed) becomes U+FFFD rather than an exception.
    std::string line(const Json& event) {
        Json stamped;
        if (event.contains("event")) stamped["event"] = event["event"];
        stamped["time"] = std::round(clock_() * 1e6) / 1e6;
        if (first_) stamped["schema"] = schema_;
        first_ = false;
        for (auto member = event.begin(); member != event.end(); ++member)
            if (member.key() != "event") stamped[member.key()] = member.value();
        return stamped.dump(-1, ' ', false, Json::error_handler_t::replace);
    }

private:
    int schema_;
    clock_type clock_;
    bool first_ = true;
};

} // namespace vexa

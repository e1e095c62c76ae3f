#include "pairgap/events.hpp"
#include "pairgap/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

// Any bytes as the host of pairgap's start event, as typed on the command line: the event must be
// one line of valid JSON with no raw control byte, and read back it must give the text itself
// where that is valid UTF-8, else valid UTF-8 all the same (a replacement for each bad sequence).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using json = nlohmann::ordered_json;
    const std::string text(reinterpret_cast<const char*>(data), size);
    pairgap::run_settings s;
    s.host = text;
    const std::string line = pairgap::events::run_event_lines().line(pairgap::events::start(s, text));
    for (const char c : line)
        if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
    json parsed;
    try {
        parsed = json::parse(line);
    } catch (const json::exception&) {
        __builtin_trap();
    }
    if (!parsed.is_object() || !parsed["host"].is_string() || parsed["address"] != parsed["host"])
        __builtin_trap();
    const std::string host = parsed["host"].get<std::string>();
    bool valid = true;
    try {
        (void)json(text).dump();
    } catch (const json::type_error&) {
        valid = false;
    }
    if (valid && host != text) __builtin_trap();
    try {
        // Strict this time: what came back must be valid UTF-8.
        (void)json(host).dump();
    } catch (const json::type_error&) {
        __builtin_trap();
    }
    return 0;
}

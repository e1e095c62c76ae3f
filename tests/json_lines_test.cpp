// ctest label: unit
#include "vexa/text/json_lines.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using json = nlohmann::ordered_json;

double fixed_clock() {
    return 1766400000.1234567;
}

// What a run writes, byte for byte: "event" first wherever the builder put it, the time rounded to
// the microsecond, the schema on the writer's first line alone, then the members as built.
TEST(json_lines, stamps_each_event_and_the_first_with_the_schema) {
    vexa::json_lines<json> lines(3, fixed_clock);
    json first;
    first["host"] = "h";
    first["event"] = "start";
    first["count"] = 2;
    json later;
    later["event"] = "pair";
    later["gap"] = nullptr;
    json unnamed;
    unnamed["bytes"] = 5;
    EXPECT_EQ(lines.line(first),
              R"({"event":"start","time":1766400000.123457,"schema":3,"host":"h","count":2})");
    EXPECT_EQ(lines.line(later), R"({"event":"pair","time":1766400000.123457,"gap":null})");
    EXPECT_EQ(lines.line(unnamed), R"({"time":1766400000.123457,"bytes":5})");
}

// Each run's writer begins anew: a second run in one process (a test binary, a -L hop's writer
// built afresh) carries the schema on its own first line too.
TEST(json_lines, every_writer_begins_with_the_schema) {
    json e;
    e["event"] = "close";
    for (int run = 0; run < 2; ++run) {
        vexa::json_lines<json> lines(1, fixed_clock);
        EXPECT_NE(lines.line(e).find(R"("schema":1)"), std::string::npos) << "run " << run;
        EXPECT_EQ(lines.line(e).find("schema"), std::string::npos) << "run " << run;
    }
}

// A text that is no UTF-8 (a host as typed) is written with U+FFFD, never an exception.
TEST(json_lines, replaces_invalid_utf8) {
    vexa::json_lines<json> lines(1, fixed_clock);
    json e;
    e["event"] = "start";
    e["host"] = std::string("a\xff"
                            "b");
    EXPECT_EQ(lines.line(e),
              "{\"event\":\"start\",\"time\":1766400000.123457,\"schema\":1,\"host\":\"a\xef\xbf\xbd"
              "b\"}");
}

} // namespace

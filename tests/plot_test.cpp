// ctest label: unit
// vexa-plot as a user runs it: recorded runs of both tools drawn as PNG and SVG and checked to be
// whole pictures that show the run's figures with nothing run off their edges, runs with members
// missing or added, inputs it must refuse in one line, and the line it gives where matplotlib is
// missing.

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string plot = VEXA_PLOT;
const fs::path recorded = fs::path(VEXA_SOURCE_DIR) / "tests/plot";

class scratch {
public:
    fs::path file(const std::string& name, const std::string& text) const {
        std::ofstream(*this / name, std::ios::binary) << text;
        return *this / name;
    }
    fs::path operator/(const std::string& name) const { return fs::path(dir_.path()) / name; }

private:
    vexa_test::temp_dir dir_{"vexa-plot"};
};

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What support/image_check.py makes of a picture: "png W H" and whether its edges are clear, or
// "svg W H" and the SVG's texts, one a line; empty with the reason in failure when it is no whole
// picture.
std::string image(const fs::path& file, std::string& failure) {
    const auto r = vexa_test::run(
            {VEXA_PYTHON3, VEXA_SOURCE_DIR "/tests/support/image_check.py", file.string()}, 60);
    failure = r.err;
    return r.status == 0 ? r.out : std::string();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A text of its own, or wrapped onto texts that follow each other (a line each).
bool shows(const std::vector<std::string>& texts, const std::string& text) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string joined = texts[i];
        for (std::size_t j = i + 1; joined.size() < text.size() && j < texts.size(); ++j)
            joined += " " + texts[j];
        if (joined == text) return true;
    }
    return false;
}

struct recorded_run {
    const char* file;
    std::vector<std::string> texts;  // what the picture must say, each a text of its own
    std::vector<std::string> absent; // what it must not
};

// A PNG 1000 pixels wide, as high as its texts need, with nothing drawn on its outermost pixels:
// a title or legend that ran out of the frame would be cut there.
void expect_whole_png(const std::vector<std::string>& seen) {
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(0u, seen[0].rfind("png 1000 ", 0)) << seen[0];
    EXPECT_EQ("edges clear", seen[1]);
}

const recorded_run recorded_runs[] = {
        // 40 back-to-back pairs over 10 Mbit/s with UDP load: two heaps of intervals, 1.2 and 2.4 ms.
        // Without -c there is no capacity to draw, only the verdict that says so.
        {"pairgap-shaped.jsonl",
         {"pairgap 10.204.0.2: 40 samples of 40 pairs, 1458-byte messages, 2026-12-22 14:25:51 UTC",
          "95% confidence [ 1.760 : 2.122 ] ms", "mean receive interval 1.941 ms",
          "capacity not measured: only a capacity run (-c) measures it", "receive intervals",
          "round trip (ms)", "min/avg/max 0.014/0.622/1.239 ms", "first request", "second request"},
         {"train: mean receive interval", "rate of 1478-byte probes (Mbit/s)"}},
        // pairgap -c over the same link and load: the pairs that crossed unqueued at 1.238 ms give
        // the shaper's rate (tbf's 10 Mbit/s of 1514-byte frames carries 9.8 of 1500-byte datagrams),
        // the trains' spacing mixes in the load.
        // The verdict heads it; the rate axis gives 10 Mbit/s at 1.2 ms.
        {"pairgap-capacity.jsonl",
         {std::string("pairgap -c 10.204.0.2: 48 samples of 48 pairs, 6 trains, ") +
                  "1500-byte probes, 2026-12-22 14:25:59 UTC",
          "capacity 9.694 Mbit/s from 9 pairs", "capacity 9.694 Mbit/s", "the 9 pairs the capacity rests on",
          "train: mean receive interval", "probe (pairs and trains in the order they went)",
          "receive intervals", "rate of 1500-byte probes (Mbit/s)", "10", "min/avg/max 0.008/0.469/1.223 ms"},
         {"train past its burst"}},
        // 30 MB over 100 Mbit/s with 20 ms each way, an event per 0.25 s.
        {"ratefetch-path.jsonl",
         {"ratefetch 10.203.0.2:80: 30.000 Mbytes in 2.71 s, 2026-12-22 12:10:20 UTC",
          "mean of the download 88.508 Mbps", "rate per interval", "from the last interval to the close",
          "rate (Mbps)"},
         {"rate (Mbit/s)", "round trip (ms)", "limited by"}},
        // The same path behind a 60 kB queue, with TCP's view: the verdict as the heading, the
        // round trip and the segments out of order under the rate.
        {"ratefetch-tcp.jsonl",
         {"limited by: the path", "ratefetch 10.203.0.2:80: 30.000 Mbytes in 2.81 s, 2027-01-03 04:19:40 UTC",
          "mean of the download 85.513 Mbps", "round trip (ms)", "round trip (the receiver's estimate)",
          "segments out of order in the interval", "out of order"},
         {"rate (Mbit/s)"}},
};

void PrintTo(const recorded_run& r, std::ostream* os) {
    *os << r.file;
}

class recorded_picture : public ::testing::TestWithParam<recorded_run> {};

// Each run as PNG and as SVG, from a file and from standard input; the SVG shows its figures.
TEST_P(recorded_picture, is_a_whole_png_and_svg_with_the_runs_figures) {
    const recorded_run& row = GetParam();
    scratch tmp;
    const std::string input = (recorded / row.file).string();
    for (const char* format : {"png", "svg"}) {
        for (const bool from_stdin : {false, true}) {
            SCOPED_TRACE(std::string(format) + (from_stdin ? " from standard input" : " from the file"));
            const fs::path out = tmp / (std::string("run.") + format);
            fs::remove(out);
            const auto r = from_stdin ? vexa_test::run({"sh", "-c", "exec \"$0\" -o \"$1\" < \"$2\"", plot,
                                                        out.string(), input},
                                                       120)
                                      : vexa_test::run({plot, input, "-o", out.string()}, 120);
            ASSERT_EQ(0, r.status) << r.err;
            EXPECT_EQ("", r.out + r.err);
            std::string failure;
            const auto seen = lines_of(image(out, failure));
            ASSERT_FALSE(seen.empty()) << failure;
            if (std::string(format) == "png") {
                expect_whole_png(seen);
                continue;
            }
            EXPECT_EQ(0u, seen[0].rfind("svg 720pt ", 0)) << seen[0];
            for (const auto& text : row.texts) EXPECT_TRUE(shows(seen, text)) << text;
            for (const auto& text : row.absent) EXPECT_FALSE(shows(seen, text)) << text;
        }
    }
    // The same run gives the same bytes.
    ASSERT_EQ(0, vexa_test::run({plot, input, "-o", (tmp / "again.svg").string()}, 120).status);
    EXPECT_EQ(read_file(tmp / "run.svg"), read_file(tmp / "again.svg"));
}

INSTANTIATE_TEST_SUITE_P(plot, recorded_picture, ::testing::ValuesIn(recorded_runs),
                         [](const ::testing::TestParamInfo<recorded_run>& info) {
                             std::string name = info.param.file;
                             name = name.substr(0, name.find('.'));
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

struct drawn_case {
    const char* name;
    const char* jsonl;
    std::vector<std::string> shown;  // texts the SVG must hold
    std::vector<std::string> absent; // texts it must not
};

// Three samples of 1.2, 2.4 and 1.2 ms and a pair without one: the mean 1.6 ms, and from the
// samples s = 0.6928 ms, so 1.6 +- 1.96 s / sqrt(3) = [ 0.816 : 2.384 ].
#define PAIRS                                                                                                \
    "{\"event\":\"pair\",\"pair\":1,\"send_interval\":1e-05,\"receive_interval\":0.0012}\n"                  \
    "{\"event\":\"pair\",\"pair\":2,\"send_interval\":1e-05,\"receive_interval\":0.0024}\n"                  \
    "{\"event\":\"pair\",\"pair\":3,\"send_interval\":null,\"receive_interval\":null,\"reason\":\"no reply " \
    "within 10 s\",\"cause\":\"no reply\"}\n"                                                                \
    "{\"event\":\"pair\",\"pair\":4,\"send_interval\":1e-05,\"receive_interval\":0.0012}\n"

const drawn_case drawn_cases[] = {
        {"pairgap_pairs_alone",
         PAIRS,
         {"pairgap: 3 samples of 4 pairs", "95% confidence [ 0.816 : 2.384 ] ms",
          "mean receive interval 1.600 ms", "no sample (no reply)"},
         {"where the capacity was measured"}},
        // Members of later versions (a time on every event, a schema, a capacity status) and an
        // event of a kind it does not know.
        {"pairgap_newer_members",
         "{\"event\":\"start\",\"time\":1766400000.5,\"schema\":1,\"host\":\"h.example\",\"address\":\"fd00::"
         "2\","
         "\"family\":\"IPv6\",\"message_length\":1458}\n"
         "{\"event\":\"progress\",\"time\":1766400000.6}\n" PAIRS
         "{\"event\":\"report\",\"time\":1766400001.0,\"receive_mean\":0.0016,\"confidence_low\":0.0008,"
         "\"confidence_high\":0.0024,\"capacity_bits_per_second\":9986666.7,\"capacity_samples\":3,"
         "\"capacity_status\":\"measured\",\"capacity_bounds\":[9.9e6,1.01e7],\"capacity_burst_bytes\":16000}"
         "\n",
         // (1458 + 40) x 8 bits over 1.2 ms: the IPv6 packet.
         {"pairgap h.example (fd00::2): 3 samples of 4 pairs, 1458-byte messages, 2025-12-22 10:40:00 UTC",
          "95% confidence [ 0.800 : 2.400 ] ms", "capacity 9.987 Mbit/s from 3 pairs, burst 16000 bytes",
          "where the capacity was measured"},
         {}},
        // A capacity the tool does not stand behind: no line, its verdict as text.
        {"pairgap_capacity_unknown",
         PAIRS
         "{\"event\":\"report\",\"message_length\":1458,\"capacity_bits_per_second\":null,"
         "\"capacity_status\":\"unknown\",\"capacity_reason\":\"samples disagree\",\"capacity_low\":9e6,"
         "\"capacity_high\":9.9e7}\n",
         {"capacity unknown: samples disagree", "candidates' range [ 9.000 : 99.000 ] Mbit/s"},
         {"where the capacity was measured"}},
        {"pairgap_capacity_lower_bound",
         PAIRS
         "{\"event\":\"report\",\"capacity_bits_per_second\":null,\"capacity_status\":\"lower bound\","
         "\"capacity_reason\":\"the sender set the pace\",\"capacity_low\":9.5e8,\"capacity_high\":null}\n",
         {"capacity above 950.000 Mbit/s: the sender set the pace"},
         {"where the capacity was measured"}},
        // A capacity run's probes are datagrams of their own size, here jumbo frames: 9000 x 8 bits
        // over 1.2 ms (the pairs' 1478-byte datagrams would be 0.2 ms).
        {"pairgap_capacity_probes",
         PAIRS "{\"event\":\"report\",\"message_length\":1458,\"capacity_bits_per_second\":6e7,"
               "\"capacity_samples\":2,\"capacity_status\":\"measured\",\"capacity_low\":5.94e7,"
               "\"capacity_high\":6.06e7,\"capacity_probe_bytes\":9000}\n",
         {"capacity 60.000 Mbit/s from 2 pairs", "where the capacity was measured"},
         {}},
        // A capacity run behind a 16 KB bucket: the pairs pass within the burst, the trains' tails
        // give the figure, and the trains are what is ringed. 12000 bits over 1.2121 ms is 9.9 Mbit/s.
        {"pairgap_capacity_run_past_a_burst",
         "{\"event\":\"start\",\"host\":\"h\",\"address\":\"h\",\"message_length\":1458}\n"
         "{\"event\":\"train\",\"train\":1,\"probe\":1,\"requests\":64,\"replies\":64,\"send_interval\":5e-6,"
         "\"receive_interval\":0.00102,\"tail_interval\":0.0012121,\"burst_bytes\":16000}\n"
         "{\"event\":\"pair\",\"pair\":1,\"probe\":2,\"send_interval\":5e-6,\"receive_interval\":1.2e-5}\n"
         "{\"event\":\"pair\",\"pair\":2,\"probe\":3,\"send_interval\":null,\"receive_interval\":null,"
         "\"cause\":\"no reply\"}\n"
         "{\"event\":\"train\",\"train\":2,\"probe\":4,\"requests\":64,\"replies\":64,\"send_interval\":5e-6,"
         "\"receive_interval\":0.00101,\"tail_interval\":0.0012121,\"burst_bytes\":16000}\n"
         "{\"event\":\"pair\",\"pair\":3,\"probe\":5,\"send_interval\":5e-6,\"receive_interval\":1.3e-5}\n"
         "{\"event\":\"report\",\"capacity_bits_per_second\":9.9e6,\"capacity_samples\":2,"
         "\"capacity_basis\":[1,4],\"capacity_status\":\"measured\",\"capacity_low\":9.89e6,"
         "\"capacity_high\":9.91e6,\"capacity_burst_bytes\":16000,\"capacity_probe_bytes\":1500}\n",
         {"pairgap -c h: 2 samples of 3 pairs, 2 trains, 1500-byte probes",
          "capacity 9.900 Mbit/s from 2 trains, burst 16000 bytes", "capacity 9.900 Mbit/s",
          "the 2 trains the capacity rests on", "train past its burst", "train: mean receive interval",
          "no sample (no reply)"},
         {"where the capacity was measured"}},
        // A capacity run whose verdict is no figure: its probes drawn, the verdict said, nothing
        // ringed although the report names what the bound rests on.
        {"pairgap_capacity_run_lower_bound",
         "{\"event\":\"train\",\"train\":1,\"probe\":1,\"requests\":12,\"replies\":12,\"send_interval\":1e-5,"
         "\"receive_interval\":1e-5,\"tail_interval\":null}\n"
         "{\"event\":\"pair\",\"pair\":1,\"probe\":2,\"send_interval\":1e-5,\"receive_interval\":1e-5}\n"
         "{\"event\":\"pair\",\"pair\":2,\"probe\":3,\"send_interval\":1e-5,\"receive_interval\":1.1e-5}\n"
         "{\"event\":\"report\",\"capacity_bits_per_second\":null,\"capacity_samples\":1,\"capacity_basis\":["
         "1],"
         "\"capacity_status\":\"lower bound\",\"capacity_low\":1.2e9,\"capacity_reason\":\"replies came as "
         "fast "
         "as the requests left\",\"capacity_probe_bytes\":1500}\n",
         {"pairgap -c: 2 samples of 2 pairs, 1 train, 1500-byte probes",
          "capacity above 1200.000 Mbit/s: replies came as fast as the requests left", "interval (\u00b5s)",
          "lower bound 1200.000 Mbit/s: the capacity is faster"},
         {"the 1 train the capacity rests on", "train past its burst"}},
        // Intervals of a microsecond's size are drawn in microseconds.
        {"pairgap_microseconds",
         "{\"event\":\"pair\",\"send_interval\":1e-06,\"receive_interval\":2e-05}\n"
         "{\"event\":\"pair\",\"send_interval\":1e-06,\"receive_interval\":3e-05}\n",
         {"pairgap: 2 samples of 2 pairs", "mean receive interval 25.000 \u00b5s", "interval (\u00b5s)"},
         {}},
        {"ratefetch_without_close",
         "{\"event\":\"establish\",\"address\":\"::1\",\"port\":80}\n"
         "{\"event\":\"interval\",\"start\":0.0,\"end\":0.5,\"bytes\":50000000,\"bits_per_second\":8e8}\n"
         "{\"event\":\"interval\",\"start\":0.5,\"end\":1.5,\"bytes\":25000000}\n",
         // (8e8 x 0.5 + 2e8 x 1) / 1.5
         {"ratefetch [::1]:80", "mean of the intervals 400.000 Mbps"},
         {"from the last interval to the close"}},
        {"ratefetch_newer_members",
         "{\"event\":\"establish\",\"time\":1766400000.1,\"schema\":1,\"address\":\"10.0.0.1\",\"port\":80}\n"
         "{\"event\":\"interval\",\"time\":1766400001.1,\"start\":0.0,\"end\":1.0,\"bytes\":2000000000,"
         "\"bits_per_second\":1.6e10}\n"
         "{\"event\":\"close\",\"time\":1766400001.6,\"address\":\"10.0.0.1\",\"port\":80,\"seconds\":1.5,"
         "\"bytes\":2500000000,\"bits_per_second\":1.3333e10,\"end\":\"time "
         "limit\",\"body_bytes\":2499999800,"
         "\"content_length\":null,\"complete\":false}\n",
         {"ratefetch 10.0.0.1:80: 2500.000 Mbytes in 1.50 s (time limit, cut short), 2025-12-22 10:40:00 UTC",
          "mean of the download 13333.000 Mbps", "from the last interval to the close", "rate (Mbps)"},
         {}},
        // The server closed before the body it announced was whole.
        {"ratefetch_cut_short",
         "{\"event\":\"interval\",\"start\":0.0,\"end\":1.0,\"bytes\":1000,\"bits_per_second\":8000.0}\n"
         "{\"event\":\"close\",\"seconds\":1.0,\"bytes\":1000,\"bits_per_second\":8000.0,\"end\":\"closed\","
         "\"body_bytes\":800,\"content_length\":5000,\"complete\":false}\n",
         {"ratefetch: 0.001 Mbytes in 1.00 s (cut short: 800 of 5000 body bytes)",
          "mean of the download 0.008 Mbps"},
         {}},
        // -P 2: the sums are drawn, each stream's own intervals stand in them; a stream cut short
        // cuts the download.
        {"ratefetch_two_streams",
         "{\"event\":\"establish\",\"schema\":1,\"address\":\"10.0.0.1\",\"port\":80,\"stream\":1}\n"
         "{\"event\":\"establish\",\"address\":\"10.0.0.1\",\"port\":80,\"stream\":2}\n"
         "{\"event\":\"interval\",\"start\":0.0,\"end\":0.5,\"bytes\":500000,\"bits_per_second\":8e9,"
         "\"stream\":1}\n"
         "{\"event\":\"interval\",\"start\":0.0,\"end\":0.5,\"bytes\":250000,\"stream\":2}\n"
         "{\"event\":\"sum\",\"span\":\"interval\",\"streams\":2,\"start\":0.0,\"end\":0.5,\"bytes\":750000,"
         "\"bits_per_second\":1.2e7}\n"
         "{\"event\":\"close\",\"seconds\":1.0,\"bytes\":1000000,\"bits_per_second\":8e6,\"end\":"
         "\"complete\","
         "\"complete\":true,\"stream\":1}\n"
         "{\"event\":\"close\",\"seconds\":1.0,\"bytes\":1000000,\"bits_per_second\":8e6,\"end\":\"closed\","
         "\"body_bytes\":800,\"content_length\":5000,\"complete\":false,\"stream\":2}\n"
         "{\"event\":\"sum\",\"span\":\"download\",\"streams\":2,\"start\":0.0,\"end\":1.0,\"bytes\":2000000,"
         "\"bits_per_second\":1.6e7}\n",
         {"ratefetch 10.0.0.1:80: 2.000 Mbytes in 1.00 s over 2 streams (cut short: 800 of 5000 body bytes)",
          "mean of the download 16.000 Mbps", "from the last interval to the close"},
         {"8000.000"}},
        // 100 MB in 0.01 s with -i 0.25: the close alone says the rate.
        {"ratefetch_fast_download",
         "{\"event\":\"establish\",\"address\":\"127.0.0.1\",\"port\":80}\n"
         "{\"event\":\"close\",\"address\":\"127.0.0.1\",\"port\":80,\"seconds\":0.0102,\"bytes\":100000205,"
         "\"bits_per_second\":78431533333.3,\"end\":\"complete\",\"complete\":true}\n",
         {"ratefetch 127.0.0.1:80: 100.000 Mbytes in 0.01 s (ended before the first interval)",
          "mean of the download 78431.533 Mbps", "the whole download, before the first interval ended"},
         {"rate per interval"}},
        // The longest verdict pairgap -c gives: all five candidates named, each drawn as a band on
        // the rate it stands for, the whole verdict as the heading.
        {"pairgap_capacity_run_unknown_at_length",
         "{\"event\":\"start\",\"host\":\"router-with-a-long-name.example\",\"address\":\"fd00:204::2\","
         "\"family\":\"IPv6\",\"message_length\":1458}\n"
         "{\"event\":\"train\",\"train\":1,\"probe\":1,\"send_interval\":5e-6,\"receive_interval\":0.00161}\n"
         "{\"event\":\"pair\",\"pair\":1,\"probe\":2,\"round_trips\":[0.0003,0.0015],\"send_interval\":1e-5,"
         "\"receive_interval\":0.00124}\n"
         "{\"event\":\"pair\",\"pair\":2,\"probe\":3,\"round_trips\":[0.0003,null],\"send_interval\":null,"
         "\"receive_interval\":null,\"cause\":\"no reply\"}\n"
         "{\"event\":\"pair\",\"pair\":3,\"probe\":4,\"round_trips\":[0.0004,0.0029],\"send_interval\":1e-5,"
         "\"receive_interval\":0.00243}\n"
         "{\"event\":\"report\",\"capacity_bits_per_second\":null,\"capacity_samples\":0,"
         "\"capacity_basis\":[],\"capacity_status\":\"unknown\",\"capacity_low\":7.45e6,"
         "\"capacity_high\":1.2e7,\"capacity_reason\":\"1000 of 1000 pairs crossed unqueued, "
         "1000 of them agree within 3% (the clean pairs' median 9.694, smallest interval 9.848, "
         "trains 7.450, evenly spaced trains 7.450, trains past a burst 12.000 Mbit/s)\","
         "\"capacity_probe_bytes\":1500,\"future_member\":{\"rule\":\"x\"}}\n",
         {std::string(
                  "capacity unknown: 1000 of 1000 pairs crossed unqueued, 1000 of them agree within 3% ") +
                  "(the clean pairs' median 9.694, smallest interval 9.848, trains 7.450, evenly spaced " +
                  "trains 7.450, trains past a burst 12.000 Mbit/s)",
          std::string("pairgap -c router-with-a-long-name.example (fd00:204::2): 2 samples of 3 pairs, ") +
                  "1 train, 1500-byte probes",
          "candidate: the clean pairs' median 9.694 Mbit/s", "candidate: smallest interval 9.848 Mbit/s",
          "candidate: trains 7.450 Mbit/s", "candidate: evenly spaced trains 7.450 Mbit/s",
          "candidate: trains past a burst 12.000 Mbit/s", "rate of 1500-byte probes (Mbit/s)",
          "min/avg/max 0.300/1.080/2.900 ms", "no sample (no reply)"},
         {"where the capacity was measured", "candidates' range [ 7.450 : 12.000 ] Mbit/s"}},
        // The candidates as the report gives them, whatever its reason's words.
        {"pairgap_capacity_candidates_member",
         "{\"event\":\"train\",\"train\":1,\"probe\":1,\"requests\":16,\"replies\":16,\"send_interval\":5e-6,"
         "\"receive_interval\":0.000125}\n"
         "{\"event\":\"pair\",\"pair\":1,\"probe\":2,\"send_interval\":5e-6,\"receive_interval\":0.000138}\n"
         "{\"event\":\"pair\",\"pair\":2,\"probe\":3,\"send_interval\":5e-6,\"receive_interval\":0.000137}\n"
         "{\"event\":\"report\",\"capacity_bits_per_second\":null,\"capacity_samples\":0,\"capacity_basis\":["
         "],"
         "\"capacity_status\":\"unknown\",\"capacity_reason\":\"the pairs and the trains disagree (a b 1.0 "
         "Mbit/s)\","
         "\"capacity_rule\":\"x\",\"capacity_candidates\":{\"trains\":9.57e7,\"clean "
         "pairs\":8.72e7,\"none\":0,"
         "\"text\":\"9\"},\"capacity_probe_bytes\":1500}\n",
         {"candidate: clean pairs 87.200 Mbit/s", "candidate: trains 95.700 Mbit/s"},
         {"candidate: a b", "candidate: none", "candidate: text"}},
        // A wide spread over narrow quartiles: their rule alone asks for 10^14 bins (found by
        // fuzzing: numpy's own edges for it ran out of memory).
        {"pairgap_wide_spread_narrow_quartiles",
         "{\"event\":\"pair\",\"send_interval\":1e-5,\"receive_interval\":0.001200000001}\n"
         "{\"event\":\"pair\",\"send_interval\":1e-5,\"receive_interval\":0.001200000002}\n"
         "{\"event\":\"pair\",\"send_interval\":1e-5,\"receive_interval\":0.001200000003}\n"
         "{\"event\":\"pair\",\"send_interval\":1e-5,\"receive_interval\":0.001200000004}\n"
         "{\"event\":\"pair\",\"send_interval\":1e-5,\"receive_interval\":0.001200000005}\n"
         "{\"event\":\"pair\",\"send_interval\":1e-5,\"receive_interval\":0.001200000006}\n"
         "{\"event\":\"pair\",\"send_interval\":1e-5,\"receive_interval\":0.001200000007}\n"
         "{\"event\":\"pair\",\"send_interval\":1e-5,\"receive_interval\":0.001200000008}\n"
         "{\"event\":\"pair\",\"send_interval\":1e-5,\"receive_interval\":100000}\n",
         {"pairgap: 9 samples of 9 pairs", "receive intervals"},
         {}},
        // Control characters drawn as U+FFFD, without the font's warning on standard error.
        {"pairgap_control_characters",
         "{\"event\":\"start\",\"host\":\"h\\u007f\\u001bx\",\"address\":\"h\\u007f\\u001bx\"}\n" PAIRS,
         {"pairgap h\ufffd\ufffdx: 3 samples of 4 pairs"},
         {}},
        // Dollar signs in a name are text, not a formula to typeset (or fail on).
        {"pairgap_dollar_signs",
         "{\"event\":\"start\",\"host\":\"$\\\\frac{$ a$b\",\"address\":\"10.0.0.1\"}\n" PAIRS,
         {"pairgap $\\frac{$ a$b (10.0.0.1): 3 samples of 4 pairs"},
         {}},
};

void PrintTo(const drawn_case& c, std::ostream* os) {
    *os << c.name;
}

class drawn_input : public ::testing::TestWithParam<drawn_case> {};

TEST_P(drawn_input, is_drawn_with_what_it_holds) {
    const drawn_case& row = GetParam();
    scratch tmp;
    const auto in = tmp.file("run.jsonl", row.jsonl);
    const auto png = tmp / "run.png";
    const auto drawn = vexa_test::run({plot, in.string(), "-o", png.string()}, 120);
    ASSERT_EQ(0, drawn.status) << drawn.err;
    std::string failure;
    expect_whole_png(lines_of(image(png, failure)));
    const auto out = tmp / "run.svg";
    const auto r = vexa_test::run({plot, in.string(), "-o", out.string()}, 120);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    const auto seen = lines_of(image(out, failure));
    ASSERT_FALSE(seen.empty()) << failure;
    std::string all;
    for (const auto& s : seen) all += s + "\n";
    for (const auto& text : row.shown) EXPECT_TRUE(shows(seen, text)) << text << " in\n" << all;
    for (const auto& text : row.absent) EXPECT_FALSE(shows(seen, text)) << text;
}

INSTANTIATE_TEST_SUITE_P(plot, drawn_input, ::testing::ValuesIn(drawn_cases),
                         [](const ::testing::TestParamInfo<drawn_case>& info) {
                             return std::string(info.param.name);
                         });

// Runs longer than the marks a series draws one by one: neighbours share a low and a high mark,
// so that a lone spike still sets the axis (40 ms among 1.2 ms, 1000 Mbps among 100), and the
// picture says what a mark stands for. Bars of a download are means of equally many intervals.
TEST(plot, long_runs_keep_their_spikes_and_say_what_a_mark_stands_for) {
    scratch tmp;
    std::string pairs, download = "{\"event\":\"establish\",\"address\":\"10.0.0.1\",\"port\":80}\n";
    for (int i = 1; i <= 6000; ++i)
        pairs += "{\"event\":\"pair\",\"pair\":" + std::to_string(i) + ",\"send_interval\":1e-5," +
                 "\"receive_interval\":" + (i == 3001 ? "0.04" : "0.0012") + "}\n";
    for (int i = 0; i < 12000; ++i)
        download += "{\"event\":\"interval\",\"start\":" + std::to_string(i * 0.001) +
                    ",\"end\":" + std::to_string((i + 1) * 0.001) +
                    ",\"bytes\":" + (i == 6001 ? "125000" : "12500") + "}\n";
    struct row {
        std::string jsonl;
        std::vector<std::string> shown;
        std::string absent;
    };
    const row rows[] = {
            {pairs, {"pair (6000 pairs: each pair of marks the least and most of 2 in a row)", "40"}, "pair"},
            // Four intervals a bar: (1000 + 3 x 100) / 4 = 325 Mbps at the spike.
            {download, {"rate per 4 intervals", "300"}, "rate per interval"},
    };
    for (const auto& r : rows) {
        const auto in = tmp.file("run.jsonl", r.jsonl);
        const auto out = tmp / "run.svg";
        const auto drawn = vexa_test::run({plot, in.string(), "-o", out.string()}, 120);
        ASSERT_EQ(0, drawn.status) << drawn.err;
        std::string failure;
        const auto seen = lines_of(image(out, failure));
        ASSERT_FALSE(seen.empty()) << failure;
        for (const auto& text : r.shown) EXPECT_TRUE(shows(seen, text)) << text;
        EXPECT_FALSE(shows(seen, r.absent)) << r.absent;
    }
}

struct refused_case {
    const char* name;
    std::string input; // written to IN (the file's name in the messages)
    std::vector<std::string> extra;
    int status;
    std::string line; // the one line on standard error, IN for the input's path
};

const refused_case refused_cases[] = {
        {"empty",
         "",
         {},
         1,
         "vexa-plot: IN: no events (expected the JSON Lines of pairgap --json or ratefetch --json)"},
        {"not_json",
         "{\"event\":\"pair\"}\nsample 1 send 0.1 ms\n",
         {},
         1,
         "vexa-plot: IN:2: not JSON: Expecting value: line 1 column 1 (char 0)"},
        {"not_an_object", "[1,2]\n", {}, 1, "vexa-plot: IN:1: not a JSON object"},
        {"no_event", "{\"pair\":1}\n", {}, 1, "vexa-plot: IN:1: no \"event\" member naming the event"},
        {"not_utf8",
         std::string("{\"event\":\"pair\"}\n{\"event\":\"pair\",\"x\":\"\xff\"}\n"),
         {},
         1,
         "vexa-plot: IN:2: not UTF-8 text (byte 38)"},
        // Figures no run gives, that would overflow in the drawing; JSON nested past Python's stack;
        // a line no tool writes, refused before it is held whole.
        {"interval_of_1e308",
         "{\"event\":\"pair\",\"send_interval\":1e-5,\"receive_interval\":0.001}\n"
         "{\"event\":\"pair\",\"send_interval\":1e-5,\"receive_interval\":1e308}\n",
         {},
         1,
         "vexa-plot: IN:2: receive_interval 1e+308 is out of range (at most 1e+09 in size)"},
        {"interval_of_1e200",
         "{\"event\":\"pair\",\"send_interval\":1e-5,\"receive_interval\":1e200}\n",
         {},
         1,
         "vexa-plot: IN:1: receive_interval 1e+200 is out of range (at most 1e+09 in size)"},
        {"interval_past_a_float",
         "{\"event\":\"pair\",\"send_interval\":1e-5,\"receive_interval\":1e400}\n",
         {},
         1,
         "vexa-plot: IN:1: receive_interval inf is out of range (at most 1e+09 in size)"},
        // pairgap gives a reply before its predecessor as a pair without a sample; from 0 up the
        // picture would hide it.
        {"negative_interval",
         "{\"event\":\"pair\",\"send_interval\":1e-5,\"receive_interval\":-0.001}\n",
         {},
         1,
         "vexa-plot: IN:1: receive_interval -0.001 is out of range (at least 0)"},
        {"negative_rate",
         "{\"event\":\"interval\",\"start\":0,\"end\":1,\"bytes\":10}\n"
         "{\"event\":\"close\",\"seconds\":1,\"bytes\":10,\"bits_per_second\":-80}\n",
         {},
         1,
         "vexa-plot: IN:2: bits_per_second -80.0 is out of range (at least 0)"},
        // Found by fuzzing: the rate axis took the logarithm of a rate of no bits.
        {"probe_of_less_than_a_byte",
         "{\"event\":\"pair\",\"probe\":1,\"send_interval\":1e-5,\"receive_interval\":0.001}\n"
         "{\"event\":\"report\",\"capacity_status\":\"unknown\",\"capacity_probe_bytes\":1e-320}\n",
         {},
         1,
         "vexa-plot: IN:2: capacity_probe_bytes 1e-320 is out of range (at least 1)"},
        {"round_trip_of_an_integer_of_400_digits",
         "{\"event\":\"pair\",\"send_interval\":1e-5,\"receive_interval\":1e-3,\"round_trips\":[1" +
                 std::string(400, '0') + "]}\n",
         {},
         1,
         "vexa-plot: IN:1: round_trips 100000000000000000000000000000000000000\u2026 is out of range "
         "(at most 1e+09 in size)"},
        {"rate_of_an_interval_of_no_time",
         "{\"event\":\"interval\",\"start\":0,\"end\":1e-300,\"bytes\":1e18}\n",
         {},
         1,
         "vexa-plot: IN:1: 1e+18 bytes in 1e-300 s is out of range"},
        {"report_mean_of_1e300",
         "{\"event\":\"pair\",\"send_interval\":1e-5,\"receive_interval\":0.001}\n"
         "{\"event\":\"report\",\"receive_mean\":1e300}\n",
         {},
         1,
         "vexa-plot: IN:2: receive_mean 1e+300 is out of range (at most 1e+09 in size)"},
        {"nested_2000_deep",
         "{\"event\":\"pair\"}\n{\"event\":\"pair\",\"x\":" + std::string(2000, '[') + "\n",
         {},
         1,
         "vexa-plot: IN:2: not JSON we read: nested too deeply"},
        {"line_past_a_mebibyte",
         "{\"event\":\"pair\",\"x\":\"" + std::string(1 << 20, 'a') + "\"}\n",
         {},
         1,
         "vexa-plot: IN:1: a line longer than 1048576 bytes: no event of pairgap or ratefetch"},
        {"both_tools",
         "{\"event\":\"pair\"}\n{\"event\":\"interval\"}\n",
         {},
         1,
         "vexa-plot: IN: holds events of both pairgap (pair) and ratefetch (interval): one run per input"},
        {"neither_tool",
         "{\"event\":\"hello\"}\n",
         {},
         1,
         "vexa-plot: IN: no event of pairgap (start, pair, train, report) or ratefetch (establish, interval, "
         "close, sum)"},
        {"two_runs",
         "{\"event\":\"start\"}\n{\"event\":\"pair\"}\n{\"event\":\"start\"}\n",
         {},
         1,
         "vexa-plot: IN:3: a second run begins (a second start event): one run per input"},
        {"no_sample",
         "{\"event\":\"pair\",\"receive_interval\":null,\"cause\":\"no "
         "reply\"}\n{\"event\":\"report\",\"samples\":0}\n",
         {},
         1,
         "vexa-plot: IN: no pair gave a sample (1 pairs): nothing to draw"},
        // pairgap -c before its probes had events: only its result.
        {"capacity_run",
         "{\"event\":\"start\",\"host\":\"127.0.0.1\"}\n{\"event\":\"report\",\"samples\":320,"
         "\"capacity_bits_per_second\":null,\"capacity_status\":\"lower bound\",\"capacity_low\":7.085e9,"
         "\"capacity_reason\":\"replies came as fast as the requests left\"}\n",
         {},
         1,
         "vexa-plot: IN: no pair or train events to draw (a capacity run of a pairgap before they were "
         "written); its result: capacity above 7085.000 Mbit/s: replies came as fast as the requests left"},
        {"no_interval",
         "{\"event\":\"establish\"}\n{\"event\":\"close\",\"seconds\":1.0,\"bytes\":10}\n",
         {},
         1,
         "vexa-plot: IN: no interval events to draw (run ratefetch with -i SECONDS --json)"},
        {"missing_file",
         "",
         {"/nonexistent/run.jsonl"},
         1,
         "vexa-plot: /nonexistent/run.jsonl: No such file or directory"},
        {"unwritable_output",
         "{\"event\":\"pair\",\"send_interval\":0,\"receive_interval\":0.001}\n",
         {"-o", "/nonexistent/run.png"},
         1,
         "vexa-plot: cannot write /nonexistent/run.png: No such file or directory"},
        {"other_format",
         "",
         {"-o", "run.pdf"},
         2,
         "vexa-plot: run.pdf: the output's name must end in .png or .svg"},
        {"unknown_option",
         "",
         {"--bogus"},
         2,
         "vexa-plot: unknown option --bogus; usage: vexa-plot [FILE] -o OUTPUT.png|OUTPUT.svg [--title "
         "TEXT]"},
        {"two_inputs",
         "",
         {"second.jsonl"},
         2,
         "vexa-plot: one input at most, not second.jsonl as well; usage: vexa-plot [FILE] -o "
         "OUTPUT.png|OUTPUT.svg "
         "[--title TEXT]"},
};

void PrintTo(const refused_case& c, std::ostream* os) {
    *os << c.name;
}

class refused_input : public ::testing::TestWithParam<refused_case> {};

// One line on standard error, the status, and no picture left behind.
TEST_P(refused_input, says_why_in_one_line) {
    const refused_case& row = GetParam();
    scratch tmp;
    const auto in = tmp.file("run.jsonl", row.input);
    const auto out = tmp / "run.png";
    std::vector<std::string> argv{plot};
    if (row.name != std::string("missing_file")) argv.push_back(in.string());
    argv.insert(argv.end(), row.extra.begin(), row.extra.end());
    bool has_output = false;
    for (const auto& a : row.extra) has_output = has_output || a == "-o";
    if (!has_output) argv.insert(argv.end(), {"-o", out.string()});
    const auto r = vexa_test::run(argv, 120);
    std::string line = row.line;
    const auto at = line.find(" IN");
    if (at != std::string::npos) line.replace(at + 1, 2, in.string());
    EXPECT_EQ(row.status, r.status);
    EXPECT_EQ(line + "\n", r.err);
    EXPECT_EQ("", r.out);
    EXPECT_FALSE(fs::exists(out));
}

INSTANTIATE_TEST_SUITE_P(plot, refused_input, ::testing::ValuesIn(refused_cases),
                         [](const ::testing::TestParamInfo<refused_case>& info) {
                             return std::string(info.param.name);
                         });

// Without its site directories Debian's python3 has no matplotlib; a module of the same name
// first on the path stands for a matplotlib whose numpy is missing. Help and version need neither.
TEST(plot, names_what_is_missing_when_matplotlib_cannot_be_imported) {
    scratch tmp;
    const auto in = (recorded / "pairgap-shaped.jsonl").string();
    const auto out = tmp / "run.png";
    const std::string hider =
            tmp.file("numpy.py", "raise ModuleNotFoundError(\"No module named 'numpy'\", name='numpy')\n")
                    .parent_path()
                    .string();
    const std::string bare = VEXA_PYTHON3;
    struct row {
        std::vector<std::string> python;
        std::string line;
    };
    const row rows[] = {
            {{bare, "-S"},
             "vexa-plot: the python3 module matplotlib is missing: install python3-matplotlib (apt-get "
             "install "
             "python3-matplotlib)"},
            {{"env", "PYTHONPATH=" + hider, bare},
             "vexa-plot: the python3 module numpy, which matplotlib needs, is missing: install "
             "python3-matplotlib "
             "(apt-get install python3-matplotlib)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        auto argv = r.python;
        argv.insert(argv.end(), {plot, in, "-o", out.string()});
        const auto drawn = vexa_test::run(argv, 60);
        EXPECT_EQ(1, drawn.status);
        EXPECT_EQ(r.line + "\n", drawn.err);
        EXPECT_FALSE(fs::exists(out));
        for (const char* option : {"--help", "--version"}) {
            argv = r.python;
            argv.insert(argv.end(), {plot, option});
            const auto asked = vexa_test::run(argv, 60);
            EXPECT_EQ(0, asked.status) << option << ": " << asked.err;
            EXPECT_EQ(0u, asked.out.rfind(
                                  std::string(option) == "--help" ? "usage: vexa-plot " : "vexa-plot 0.", 0))
                    << asked.out;
        }
    }
}

} // namespace

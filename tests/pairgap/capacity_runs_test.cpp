// ctest label: unit
// The verdict on probes recorded from real runs, one of each kind of path: each reaches its rule,
// with the line a user reads. The records (capacity_runs/*.txt, as pairgap --record writes them)
// were taken over namespaces shaped with tbf or htb, with the loads of bench/pairgap_capacity.

#include "pairgap/capacity.hpp"
#include "pairgap/capacity_run.hpp"
#include "support/probe_record.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

std::vector<pairgap::capacity_probe> recorded(const std::string& name) {
    return vexa_test::read_probe_record(std::string(VEXA_SOURCE_DIR) + "/tests/pairgap/capacity_runs/" +
                                        name + ".txt");
}

struct run_case {
    const char* run;
    const char* rule;
    const char* status;
    std::string lines; // the beginning of the output
};

void PrintTo(const run_case& c, std::ostream* os) {
    *os << c.run;
}

const run_case run_cases[] = {
        {"clean-10", "clean pairs", "measured", "capacity 9.757 Mbit/s from 24 pairs"},
        // tbf 100mbit burst 1514: the timer spreads lone pairs to 84-88, the trains hold 89.
        {"shaper-timer-100", "trains over pairs", "measured", "capacity 89.229 Mbit/s from 3 trains"},
        // tbf 500mbit burst 1514: the pairs ran 4.6% to 6.4% faster than the capture's pace (365),
        // evenly spaced trains a little slower than them held it.
        {"shaper-timer-500", "trains over pairs", "measured", "capacity 362.681 Mbit/s from 3 trains"},
        // tbf 100mbit burst 9014, MTU 9000 (the capture's pace 98.1): the timer spread the lone
        // pairs to 94.671 (-3.5%; the whole run's said 95.147), the evenly spaced trains ran 3.0%
        // faster, within the 3% the pairs agree within.
        {"jumbo-100", "trains over pairs", "measured",
         "capacity 97.531 Mbit/s from 5 trains\nshaper: 97.5 Mbit/s sustained, one frame at a time"},
        // htb 5mbit with its default burst: one extra frame at each train's head.
        {"htb-5", "burst", "measured",
         "capacity 4.958 Mbit/s from 3 trains\nshaper: 5.0 Mbit/s sustained, burst 2994 bytes (tc ... tbf "
         "rate 5.0mbit burst 3022)"},
        // tbf 100mbit burst 3028: every pair passes whole at the line's rate, every train's first
        // reply 5 to 33 us after the earliest probe's; their rate past the extra frame is the shaped
        // one (the whole trains said 100.589, +1.5% over the capture's 99.1).
        {"bucket2-100", "burst", "measured",
         "capacity 99.192 Mbit/s from 3 trains\nshaper: 99.2 Mbit/s sustained, burst 2813 bytes"},
        // tbf 200mbit burst 4542: every train's head is 3 frames, its first reply 9 to 26 us after
        // the earliest probe's, the host's own noise; held to a quarter of a tail gap (15 us),
        // too few were early for a bucket, and the whole trains said 203.639 (+2.8%).
        {"bucket3-200", "burst", "measured",
         "capacity 198.321 Mbit/s from 34 trains\nshaper: 198.3 Mbit/s sustained, burst 4004 bytes"},
        // tbf 500mbit burst 3028 on a router, the prober's sends 3 us apart: each train's first
        // few replies came, then none for 0.3 to 0.4 ms (the shaper's CPU woke late), then the
        // rest at the capture's pace (485); counted in, that gap made the trains say 397.014.
        {"bucket2-500-late", "burst", "measured",
         "capacity 479.202 Mbit/s from 38 trains\nshaper: 479.2 Mbit/s sustained, burst 2882 bytes"},
        // The same shaper on the steered bed (the capture's pace 497.3), its first 27 rounds: trains
        // whose first replies woke late and whose tails followed a fast head; a tail's evenness read
        // at the burst's place before the late packets were cut counted 9 tails (489.598).
        {"bucket2-500-late-tails", "burst", "measured", "capacity 488.212 Mbit/s from 6 trains"},
        // tbf 1gbit burst 3028 on the sender's own device: its pace shows in the send times, so
        // the path is not told from the sender; the pairs (1290 Mbit/s) passed in the bucket.
        {"bucket2-1000", "sender pace", "unknown",
         "capacity unknown: a burst of more than 96000 bytes passed at 945.954 Mbit/s"},
        {"host", "sender pace", "unknown", "capacity unknown: a burst of more than 1507305 bytes passed at "},
        // tbf 100mbit burst 64k behind a 200 Mbit/s line ahead of it both ways (the capture's pace
        // 99.2): 96 kB trains passed whole at the line's 165, 256-packet ones ran past the bucket
        // at it, then at 99; their heads less than twice the tail's pace, the clean pairs (151.108)
        // had been taken.
        {"line-ahead-bucket64k-100", "burst", "measured",
         "capacity 99.096 Mbit/s from 16 trains\nshaper: 99.1 Mbit/s sustained, burst 64729 bytes"},
        // tbf 100mbit burst 256k behind a 250 Mbit/s line (the capture's pace 99.1): 384 kB
        // trains passed whole at the line's 199, 768 kB ones ran past the bucket 343 packets in.
        {"line-ahead-bucket256k-100", "burst", "measured",
         "capacity 99.104 Mbit/s from 3 trains\nshaper: 99.1 Mbit/s sustained, burst 259417 bytes"},
        // The same bucket, the line after it on the replies' way (the capture's pace 99.1): said
        // 162.922 from 106 pairs.
        {"line-after-bucket64k-100", "burst", "measured",
         "capacity 99.071 Mbit/s from 16 trains\nshaper: 99.1 Mbit/s sustained, burst "},
        // tbf 100mbit burst 1m, cut where a loaded run stopped (2 s): two trains of 1024 ran past
        // the burst, the four shorter ones before them ended inside it. It said "above 1167.008".
        {"burst1m-100", "burst", "measured",
         "capacity 99.216 Mbit/s from 2 trains\nshaper: 99.2 Mbit/s sustained, burst 1037944 bytes"},
        // tbf 20mbit burst 1513000: the first four trains (64 to 512) passed whole; of the three of
        // 1024, two ran past a fast head (342 and 114 packets: the bucket, partly refilled between
        // trains) into evenly spaced tails at 19.8, heads not at one place, so taken for bunching;
        // the pairs, all within the bucket at the line's rate, said 1215.362 from 48 pairs.
        {"burst1513000-20", "burst", "measured", "capacity 19.816 Mbit/s from 2 trains"},
        // tbf 100mbit burst 1400000, the first three rounds and the last three of a 40 s run: trains
        // of 1024 passed whole, or ran 735 and 794 packets at the line's rate, then at 99.0 and 99.3;
        // it said 1265.078 from 1561 pairs (these probes: 1268.435 from 42).
        {"burst1400000-100", "burst", "measured", "capacity 99.159 Mbit/s from 2 trains"},
        // A user's run (trains of 256 at most), tbf 20mbit burst 376000: one train ran 189 packets
        // past a full bucket into a tail at 19.8, the next two came whole from a part-filled one at
        // 660; it said 1239.591 from 36 pairs.
        {"user-burst376000-20", "burst disagree", "unknown",
         "capacity unknown: only one train ran past a burst ("},
        // MTU 65535, tbf 1gbit burst 1300000: trains of 23 datagrams (the byte budget) came whole at
        // 6870, or ran 3 packets past the burst at 1375 (too few for a rate); pairs at 18000 and more
        // passed within the bucket. Cut where it first said 18044.092 from 150 pairs.
        {"mtu64k-burst1300000-1000", "inside burst", "unknown",
         "capacity unknown: the trains ended inside a burst ("},
        {"rate-limited", "loss", "unknown",
         "capacity unknown: 3 of 3 trains lost replies amid the others: replies thinned to a steady rate: "
         "replies are rate-limited ("},
        {"random-loss", "loss", "unknown",
         "capacity unknown: 5 of 16 pairs lost a reply: losses scattered at random ("},
        {"overload-10", "loss", "unknown",
         "capacity unknown: 3 of 3 trains lost replies amid the others: a queue on the path overflows ("},
        // 70% UDP on the replies' queue: no pair crossed unqueued, 7 came back to back from the
        // busy queue (9.712), and so did replies amid the trains' own (the capture's pace 9.79 to
        // 9.83).
        {"udp70-10", "under load", "measured", "capacity 9.741 Mbit/s from 3 trains"},
        // tbf 200mbit burst 1514, 50% UDP on the replies' queue (the capture's pace 164.7), its first
        // 45 probes: 20 of 40 pairs crossed unqueued, 15 agreeing at 157.596 (the whole run's 88 of
        // 232 at 156.761, -4.8%), spread by the shaper's timer; the trains' replies that left the
        // busy queue back to back ran faster.
        {"udp50-200", "under load", "measured", "capacity 163.323 Mbit/s from 5 trains"},
        // tbf 100mbit burst 1514, 70% UDP on the replies' queue (the capture's pace 89.7): the few
        // pairs that crossed unqueued were spread by the shaper's timer (79 to 90: 80.965, -9.8%);
        // those that came back to back from the busy queue said 89.888, the trains' replies that
        // came so amid their own hold the flood's pace.
        {"udp70-100", "under load", "measured", "capacity 88.742 Mbit/s from 49 trains"},
        // A 100 Mbit/s link with cross traffic after the bottleneck bunches every train's head: no
        // burst, and no figure from the heads' pace.
        {"compress-udp-10", "undecided", "unknown", "capacity unknown: 3 of 40 pairs crossed unqueued"},
        // UDP bursts there too: every train but the first began 2.7 to 3.8 ms late, its first 3 or 4
        // replies bunched; the whole trains' pace, heads and all, said 10.270 (+5.0%), and past the
        // bunch, counted from the reply after the gap that closed it, 8 trains are evenly spaced.
        {"compress-udp-10-heads", "even trains", "measured", "capacity 9.785 Mbit/s from 8 trains"},
        // A TCP flow on the faster link after a 10 Mbit/s bottleneck (the capture's pace 9.74 to
        // 9.78): its standing queue bunches the first 4 to 6 replies of nearly every train at the
        // fast link's pace; past them the trains are evenly spaced at the bottleneck's. Counted as
        // uneven whole, they left 1 even train in 5 here, and runs waited 17 to 40 s for 3.
        {"compress-tcp-10", "even trains", "measured", "capacity 9.737 Mbit/s from 4 trains"},
        // The same path over 40 s: the least delayed pairs were compressed (14.9 Mbit/s, 7 of 696
        // agreeing) and said 14.941, +53%, before the trains' even tails were counted.
        // Four heads the standing queue bunched less than twice the tail's pace are now cut too.
        {"compress-tcp-10-standing", "even trains", "measured", "capacity 9.786 Mbit/s from 58 trains"},
        // The same path, cut where the run stopped at 13 s: 5 of 328 pairs passed the delay filter,
        // compressed as the queue after the bottleneck drained, and agreed; they said 12.983 (+33%).
        {"compress-tcp-10-few", "even trains", "measured", "capacity 9.779 Mbit/s from 39 trains"},
        // The same path's first 3 trains: every probe waited 3.5 to 7 ms in the standing queue, so
        // the bunched heads' first replies were as early as any probe's within a quarter of a tail
        // gap (305 us), at one place (4 replies): "burst 5511 bytes" where there is no bucket. A
        // bucket's head waits for nothing: its first reply is late by less than a quarter of a
        // packet's time at the head's own pace (the 0.137 ms of the fast link here), or 50 us.
        {"compress-tcp-10-bunched", "even trains", "measured", "capacity 9.789 Mbit/s from 3 trains"},
        // tbf 200mbit burst 1514, 50% UDP both ways (the capture's pace 162.6), its first 45
        // probes: 31 busy pairs at 175.144 (+7.7%), their replies 68.8 us apart in a capture past
        // the bottleneck, nothing between; the trains' replies back to back there 74.0 us apart.
        {"both50-200", "under load", "measured", "capacity 162.367 Mbit/s from 5 trains"},
        // tbf 100mbit burst 1514, 60% UDP both ways (the capture's pace 89.1): 33 of 168 pairs
        // passed the delay filter, more than a tenth, and 18 of them, spread by the shaper's timer,
        // agreed at 79.634 (-10.6%); the busy pairs (89.323) and the trains' back-to-back replies
        // hold the pace.
        {"both60-100", "under load", "measured", "capacity 88.700 Mbit/s from 21 trains"},
        // UDP at 150% on the replies' queue: every pair split alike (4.965, agreeing), no pair lost
        // a reply, the trains lost 54 of 192: it said "losses scattered at random".
        {"overload150-10", "loss", "unknown",
         "capacity unknown: 3 of 3 trains lost replies amid the others: a queue on the path overflows ("},
        // tbf 10mbit, 60% UDP both ways: a cross packet split every pair alike (the clean pairs
        // agreed at 4.96, half the rate) and came among every train's packets (6.05 to 6.11). The
        // run's first 10 rounds: it said so until its 34th (15 s), then 9.719 from 5 busy pairs
        // (-1.2%, the capture 9.84).
        {"both60-10-split", "trains uneven", "unknown",
         "capacity unknown: trains ran faster than the clean pairs (clean pairs 4.958, "},
        // The same load, a whole run in which a cross packet split all but 5 of 104 pairs: with
        // those 5 to set the busy pairs' band, the trains' replies back to back in it give the
        // figure (-0.6%, the capture 9.83).
        {"both60-10-split-whole", "under load", "measured", "capacity 9.775 Mbit/s from 13 trains"},
        // tbf 15mbit with one frame, then tbf 10mbit burst 3028: each pair passes the second's
        // bucket whole, as the first spaced it (a capture at the target: pairs 14.2, trains 10.07),
        // and a train's head gains one frame at 15, too little for a burst. The first 5 rounds of a
        // 40 s run that said the same from its second round to its end.
        {"bucket2-behind-15-10", "pairs and trains", "unknown",
         "capacity unknown: the pairs and the evenly spaced trains disagree (clean pairs 14.433, "},
        // MTU 9000, tbf 100mbit burst 95000: the first train (12 requests) ended 2 frames past the
        // burst, the second (24) ran 13 past it: one tail to go by. As the run judged its second
        // round; after its third it said 99.874 from 2 trains, burst 94625 bytes.
        {"jumbo-burst95k-100-short", "burst disagree", "unknown",
         "capacity unknown: only one train ran past a burst ("},
        // tbf 100mbit burst 64k shared by UDP at 30 Mbit/s in bursts of 20: the first train's tail
        // ran at 99.0, the second's, a burst of UDP among it, at 80.8. As the run judged its second
        // round; it went on to 99.208 from 18 trains, burst 59672 bytes.
        {"burst64k-100-udpbursts", "burst disagree", "unknown",
         "capacity unknown: the trains past a burst disagree ("},
        // MTU 65535, tbf 1gbit burst 1230000: trains are 23 datagrams of 65535 bytes at most (the
        // byte budget), and every one ran 3 past the burst (tails of 997 to 1004 Mbit/s), too few
        // for a rate. The first 5 rounds of a 40 s run that said the same from its third to its end.
        {"mtu64k-burst1230000-1000", "inside burst", "unknown",
         "capacity unknown: the trains ended inside a burst ("},
        // tbf 750mbit, one frame, on the bench's steered bed: the shaper sped up along each train
        // (the trains' quarters 19% apart; the capture's last quarters 447.6), and the evenly
        // spaced trains said 395.881 (-11.6%) at the run's end. The first 12 rounds.
        {"tbf-750-unsteady", "unsteady", "unknown",
         "capacity unknown: the trains held no steady pace: their quarters ran 19% apart ("},
        // tbf 500mbit, one frame, on the steered bed: the shaper's pace rose along each train (its
        // quarters' medians 3.2% apart from the second to the last), the capture's last quarters
        // 325.7, the whole trains 308.888 (-5.2%); their later halves say 313.622 (-3.7%).
        {"tbf-500-rising", "even trains", "measured", "capacity 313.622 Mbit/s from 9 trains"},
        // A target that answers one echo request a second (nft limit, burst 1): the run's round
        // trip took the one reply, its first train and two pairs got none, and the run ended.
        {"limited-1-per-second", "nothing back", "unknown", "capacity unknown: no probe came back whole"},
        // tbf 1gbit with a 64 kB bucket on the steered bed: the target dropped every train's tail
        // (its ICMP socket holds about 58 replies), so no train showed the bucket, and 6 pairs
        // within it at 6753 Mbit/s passed for busy ones (the run printed them, +596%); the trains
        // the sender did not pace ran 1180 to 1395.
        {"gbit-burst64k-lost-tails", "undecided", "unknown",
         "capacity unknown: 4 of 128 pairs crossed unqueued, 3 of them agree within 3% ("},
        // Through the emulator delivering in batches: each pair came within one batch (clean pairs
        // at 380 to 930, the host's own pace), no train evenly spaced, and whole trains short of
        // the rate by their partial first and last batches (94.3 at 100 Mbit/s in 1 ms batches).
        {"batch100-1ms", "batches", "measured",
         "capacity 98.968 Mbit/s from 6 trains\nbatches: replies came in batches every 0.998 ms"},
        // 4 ms batches both ways: the replies' link idled within the second batch (73.5 counted in).
        {"batch100-4ms", "batches", "measured",
         "capacity 99.998 Mbit/s from 5 trains\nbatches: replies came in batches every 4.000 ms"},
        {"batch10-5ms", "batches", "measured",
         "capacity 9.932 Mbit/s from 4 trains\nbatches: replies came in batches every 4.999 ms"},
        // The same run cut before its trains grew: one whole batch each, which says no rate.
        {"batch100-4ms-short", "batches hide", "unknown",
         "capacity unknown: the trains came in batches every 4.000 ms: too few whole batches agree on a "
         "rate ("},
};

class recorded_run : public ::testing::TestWithParam<run_case> {};

TEST_P(recorded_run, reaches_its_rule) {
    const run_case& c = GetParam();
    const std::vector<pairgap::capacity_probe> probes = recorded(c.run);
    ASSERT_GE(probes.size(), 3U) << c.run;
    const pairgap::capacity_verdict v = pairgap::judge_capacity(probes);
    EXPECT_STREQ(pairgap::rule_name(v.rule), c.rule);
    EXPECT_STREQ(pairgap::status_name(v.status), c.status);
    const std::string lines = pairgap::capacity_lines(v);
    EXPECT_EQ(lines.substr(0, c.lines.size()), c.lines) << lines;
    // A burst is named only where the trains show one.
    if (v.rule != pairgap::capacity_rule::burst) {
        EXPECT_EQ(v.burst_bytes, 0) << lines;
    }
    // The candidates weighed come with the verdict, as figures.
    for (const pairgap::capacity_candidate& k : v.candidates) {
        EXPECT_GT(k.bits_per_second, 0) << k.name;
    }
}

INSTANTIATE_TEST_SUITE_P(pairgap, recorded_run, ::testing::ValuesIn(run_cases));

// The pair as a cross packet served between its two replies leaves it: the second one packet's
// time (the pair's own spacing) later.
pairgap::capacity_probe split_by_a_cross_packet(pairgap::capacity_probe p) {
    p.received[1] += p.received[1] - p.received[0];
    return p;
}

// The same verdict by the same rule on the same probes.
void expect_same_figure(const pairgap::capacity_verdict& after, const pairgap::capacity_verdict& before) {
    EXPECT_EQ(after.rule, before.rule);
    EXPECT_EQ(after.basis, before.basis);
    EXPECT_DOUBLE_EQ(after.bits_per_second, before.bits_per_second);
}

// A cross packet served between a pair's two replies delays the second by one packet's time and
// leaves the first unqueued: such a pair is no clean pair, however early its first reply. Copies
// of the recorded run's pairs so split, as many as it has, change neither its figure nor its basis.
TEST(clean_pairs, leave_out_a_pair_split_by_a_cross_packet) {
    std::vector<pairgap::capacity_probe> probes = recorded("clean-10");
    const pairgap::capacity_verdict before = pairgap::judge_capacity(probes);
    ASSERT_EQ(before.rule, pairgap::capacity_rule::clean_pairs);
    const std::size_t recorded_probes = probes.size();
    for (std::size_t i = 0; i < recorded_probes; ++i) {
        if (probes[i].requests == 2) probes.push_back(split_by_a_cross_packet(probes[i]));
    }
    // None of the copies is among the clean pairs.
    const pairgap::detail::capacity_evidence e = pairgap::detail::gather(probes);
    ASSERT_FALSE(e.clean.probes.empty());
    for (const int p : e.clean.probes) EXPECT_LT(static_cast<std::size_t>(p), recorded_probes) << p;
    expect_same_figure(pairgap::judge_capacity(probes), before);
}

// Under load, copies of the pairs that came back to back from a busy queue with a cross packet
// served between their replies (the second one packet's time later) are no busy pairs, and change
// neither the figure nor its basis.
TEST(busy_pairs, leave_out_pairs_split_by_a_cross_packet) {
    std::vector<pairgap::capacity_probe> probes = recorded("udp70-100");
    const pairgap::capacity_verdict before = pairgap::judge_capacity(probes);
    ASSERT_EQ(before.rule, pairgap::capacity_rule::under_load);
    const std::size_t recorded_probes = probes.size();
    for (const int i : pairgap::detail::gather(probes).busy.probes)
        probes.push_back(split_by_a_cross_packet(probes[static_cast<std::size_t>(i)]));
    ASSERT_GT(probes.size(), recorded_probes);
    for (const int p : pairgap::detail::gather(probes).busy.probes)
        EXPECT_LT(static_cast<std::size_t>(p), recorded_probes) << p;
    expect_same_figure(pairgap::judge_capacity(probes), before);
}

// The first 45 probes of a run through tbf 100mbit under 70% UDP on the replies' queue, and what
// a capture just past the bottleneck showed of each pair: the pairs that had cross packets served
// between their replies (one to six), by index. None is a clean pair, a busy pair or in the
// figure's basis; every busy pair came back to back there.
TEST(busy_pairs, leave_out_the_pairs_a_capture_showed_split) {
    const std::vector<pairgap::capacity_probe> probes = recorded("udp70-100-captured");
    const std::vector<int> split = {1, 10, 11, 12, 14, 15, 21, 22, 23, 24, 25, 26, 32, 34, 39, 41, 43, 44};
    const std::vector<int> back_to_back = {2,  3,  4,  5,  6,  7,  8,  13, 16, 17, 19,
                                           20, 28, 29, 30, 31, 33, 35, 37, 38, 40, 42};
    const pairgap::detail::capacity_evidence e = pairgap::detail::gather(probes);
    const pairgap::capacity_verdict v = pairgap::judge_capacity(probes);
    ASSERT_EQ(v.rule, pairgap::capacity_rule::under_load);
    const auto among = [](const std::vector<int>& v, int p) {
        return std::find(v.begin(), v.end(), p) != v.end();
    };
    for (const int p : split) {
        EXPECT_FALSE(among(e.clean.probes, p)) << p;
        EXPECT_FALSE(among(e.busy.probes, p)) << p;
        EXPECT_FALSE(among(v.basis, p)) << p;
    }
    ASSERT_FALSE(e.busy.probes.empty());
    for (const int p : e.busy.probes) EXPECT_TRUE(among(back_to_back, p)) << p;
}

// Under load the share of pairs that pass the delay filter moves from run to run: a run with
// more than a tenth of them clean (33 of 168) and the same run with copies of its delayed busy
// pairs, which take that share under a tenth, give the same figure from the busy pairs.
TEST(busy_pairs, hold_on_either_side_of_a_tenth_clean) {
    std::vector<pairgap::capacity_probe> probes = recorded("both60-100");
    const pairgap::detail::capacity_evidence e = pairgap::detail::gather(probes);
    ASSERT_GT(e.clean.size() * 10, e.pairs.size());
    const pairgap::capacity_verdict above = pairgap::judge_capacity(probes);
    const auto& clean = e.clean.probes;
    for (int copy = 0; copy < 3; ++copy)
        for (const int i : e.busy.probes)
            if (std::find(clean.begin(), clean.end(), i) == clean.end())
                probes.push_back(probes[static_cast<std::size_t>(i)]);
    const pairgap::detail::capacity_evidence more = pairgap::detail::gather(probes);
    ASSERT_LT(more.clean.size() * 10, more.pairs.size());
    const pairgap::capacity_verdict below = pairgap::judge_capacity(probes);
    for (const pairgap::capacity_verdict& v : {above, below}) {
        EXPECT_EQ(v.rule, pairgap::capacity_rule::under_load);
        EXPECT_NEAR(v.bits_per_second, 89.3e6, 0.03 * 89.3e6);
    }
}

} // namespace

namespace {

// The same lost replies, once the path's and once dropped by our own socket for want of room:
// only the second names this host, and neither gives a figure.
TEST(lost_replies, name_this_host_where_its_socket_dropped_them) {
    std::vector<pairgap::capacity_probe> probes = recorded("overload-10");
    const pairgap::capacity_verdict path = pairgap::judge_capacity(probes);
    ASSERT_EQ(path.loss, pairgap::loss_shape::amid);
    int lost = 0;
    for (pairgap::capacity_probe& p : probes) {
        p.dropped = static_cast<int>(
                std::count_if(p.received.begin(), p.received.end(), [](double t) { return std::isnan(t); }));
        lost += p.dropped;
    }
    const pairgap::capacity_verdict here = pairgap::judge_capacity(probes);
    EXPECT_EQ(here.rule, pairgap::capacity_rule::loss);
    EXPECT_EQ(here.loss, pairgap::loss_shape::host);
    EXPECT_EQ(here.status, pairgap::capacity_status::unknown);
    const std::string line = pairgap::capacity_lines(here);
    EXPECT_NE(line.find(" probes lost replies: this host dropped " + std::to_string(lost) +
                        " replies: it could not keep up ("),
              std::string::npos)
            << line;
}

} // namespace

namespace {

// A train that came whole at one pace doubles where the queue it built has room for twice as
// much (165 Mbit/s: 4 ms); one that queued long (10 Mbit/s: 77 ms) or ran past a burst stays. Why
// it grows matters to the run: one grown for the room alone that then lost replies takes the run
// back, one that must outrun a burst keeps growing past a short queue's losses.
TEST(train_length, grows_while_the_path_queue_has_room) {
    using pairgap::train_growth;
    const struct {
        const char* run;
        std::size_t train; // its index among the probes
        int next;
        train_growth why;
    } cases[] = {
            {"line-ahead-bucket64k-100", 0, 128, train_growth::for_room},
            {"clean-10", 0, 64, train_growth::none},
            {"line-ahead-bucket64k-100", 18, 256, train_growth::none},
            // 384 kB at 199 Mbit/s queued 15.5 ms: trains had stopped there, whole at the line's pace.
            {"line-ahead-bucket256k-100-whole", 18, 512, train_growth::for_room},
            // 50% UDP at 200 Mbit/s: 128 came whole, 256 lost 42 replies in the queue the load keeps
            // part full.
            {"udp50-200-grown", 9, 256, train_growth::for_room},
            {"udp50-200-grown", 18, 256, train_growth::none},
            // tbf 10mbit with a 225 kB bucket and a 100 ms queue: 256 ran past the burst by fewer
            // packets than its head, so 512 followed, which lost 124 replies at the queue and still
            // told the rate (a tail of 235): the run had gone back to 256 for those losses.
            {"burst225k-10-grown", 18, 512, train_growth::to_show},
            {"burst225k-10-grown", 27, 512, train_growth::none},
    };
    for (const auto& c : cases) {
        const pairgap::capacity_probe p = recorded(c.run).at(c.train);
        EXPECT_EQ(pairgap::next_train(p.requests, p, p.bytes, 1024), c.next) << c.run << " " << c.train;
        EXPECT_EQ(pairgap::growth_after(p), c.why) << c.run << " " << c.train;
    }
}

} // namespace

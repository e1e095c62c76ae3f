#pragma once

// The receive low mark that the meter sets as a download goes: how few wake-ups it can have without
// holding the window below what the path needs.

#include "vexa/platform.hpp"

#include <algorithm>
#include <cstdint>

namespace ratefetch {

// Where the receive low mark may stand. The mark makes the manager wake us once per large amount
// instead of per few segments, which on a fast path cuts our CPU time several times over. But
// bytes that wait under the mark are bytes the window does not offer and the kernel's autotuning
// does not see read, so the mark must never hold the window below what the path needs:
// - none until a round trip is measured;
// - while autotuning grows the buffer, and until it has stayed put for two round trips, at most
//   what an eighth of a round trip delivers and a sixteenth of the buffer: autotuning then sees
//   each round trip's bytes at most an eighth late, so slow start keeps its pace, and the buffer
//   always holds the mark (a mark it cannot hold makes the kernel clamp the window to it). With
//   no mark there, a fast path's growth alone woke us for every two segments, and it is there
//   that most of a download's wake-ups were;
// - once it has settled, at most what a quarter of a round trip delivers, as we count it, so that
//   no byte waits longer (a quarter of a millisecond on paths shorter than that: a loopback round
//   trip of microseconds would allow no mark at all, and there the buffer dwarfs any round trip);
// - at most what the buffer offers beyond a round trip's data as we count it now (the window is
//   at least half the buffer), so none on a path whose window the buffer limits (a small
//   tcp_rmem); never more than half the buffer, which therefore holds it: the kernel neither
//   grows nor clamps for it;
// - at most 1,000,000 bytes, the size of one receive.
class receive_mark {
public:
    static constexpr long most = 1000000;
    static constexpr double shortest_span = 0.001; // seconds

    // The mark for the connection's state and our count of its bytes at now (seconds); 1 is none.
    long next(double now, std::uint64_t bytes, const vexa::platform::tcp_receive_state& s) {
        const double rtt = 1e-6 * static_cast<double>(s.round_trip_us);
        // What arrives per round trip, counted over at least shortest_span.
        const double span = std::max(rtt, shortest_span);
        if (counted_at_ < 0) counted_at_ = now;
        if (rtt > 0 && now - counted_at_ >= span) {
            per_span_ = static_cast<double>(bytes - counted_) * span / (now - counted_at_);
            per_round_trip_ = per_span_ * rtt / span;
            counted_at_ = now;
            counted_ = bytes;
        }
        if (s.buffer != buffer_) {
            buffer_ = s.buffer;
            grown_ = now;
        }
        if (rtt <= 0) return 1;
        const double buffer = static_cast<double>(s.buffer);
        // Ours, not the kernel's: autotuning's measure only ever grows, and one late read under
        // load once held it above half the buffer for the rest of a download.
        const double data = per_round_trip_ > 0 ? per_round_trip_ : static_cast<double>(s.per_round_trip);
        const bool settled = now - grown_ >= 2 * rtt;
        const double mark = std::min({static_cast<double>(most), settled ? per_span_ / 4 : per_span_ / 8,
                                      settled ? buffer : buffer / 16, buffer / 2 - data});
        return mark < 1 ? 1 : static_cast<long>(mark);
    }

private:
    long buffer_ = -1;
    double grown_ = 0;
    double counted_at_ = -1;
    std::uint64_t counted_ = 0;
    double per_round_trip_ = 0;
    double per_span_ = 0;
};

} // namespace ratefetch

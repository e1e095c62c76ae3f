#pragma once

// A connection's lines or JSON events, rendered from its records alone, and the outcome its end
// left for the entry.

#include "ratefetch/connection_records.hpp"
#include "ratefetch/events.hpp"
#include "ratefetch/tcp_lines.hpp"
#include "vexa/net/line_output.hpp"
#include "vexa/platform.hpp"
#include "vexa/text/formatter.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace ratefetch {

inline std::string establish_line(const connection_place& at) {
    return (vexa::basic_formatter<char>("%s:%d establish") % at.peer % at.port).str();
}

// A throughput line: seconds since the connection stood, and the span's rate.
inline std::string throughput_line(double elapsed, double mbps, const std::string& peer, int port) {
    return (vexa::basic_formatter<char>("%.2lf sec %7.3lf Mbps ( from %s:%d )") % elapsed % mbps % peer %
            port)
            .str();
}

// A close line: the whole download's seconds, volume in millions of bytes and rate.
inline std::string close_line(const std::string& peer, int port, double elapsed, std::uint64_t bytes,
                              double mbps) {
    return (vexa::basic_formatter<char>("%s:%d close ( %.2lf sec %.3lf Mbytes %.3lf Mbps )") % peer % port %
            elapsed % (static_cast<double>(bytes) / 1e6) % mbps)
            .str();
}

// The lines of one connection: as they are for the only one; for one of several (-P), whose sum
// the entry prints, its throughput and close lines only with -v, each after its stream's number
// ("[2] "), and its events with a "stream" member.
class connection_lines final : public connection_sink {
public:
    // json: the run's JSON Lines (--json), else none: the text lines. stream: 1 to N of -P N, 0
    // for the only one.
    connection_lines(events::event_lines* json, bool verbose, int stream)
            : json_(json), verbose_(verbose), stream_(stream) {}

    void established(const establish_record& r) override {
        if (json_ != nullptr)
            line(json_->line(events::establish(r.at.address, r.at.port, r.times, r.tls_version, r.tls_cipher,
                                               tagged(nullptr))));
        else
            line(establish_line(r.at));
    }

    void interval(const interval_record& r) const {
        if (json_ != nullptr) {
            line(json_->line(events::interval(r.start, r.end, r.bytes, tagged(tcp_event(r.tcp)))));
            return;
        }
        say(throughput_line(r.elapsed, r.mbps, r.at.peer, r.at.port));
        if (verbose_) say(tcp_line(r.tcp));
    }

    void closed(const close_record& r) override {
        outcome_ = r.outcome;
        const download_outcome& o = r.outcome;
        if (json_ != nullptr) {
            line(json_->line(events::close(r.at.address, r.at.port, r.seconds, o.bytes, o.first_byte, o.times,
                                           o, tagged(close_tcp_event(r.tcp, r.verdict)))));
            return;
        }
        say(close_line(r.at.peer, r.at.port, r.elapsed, o.bytes, r.mbps));
        if (verbose_) say(limit_line(r.verdict));
    }

    void redirected(const download_outcome& o) override { outcome_ = o; }

    // What the connection's end (or its redirect) told; counted is false while it goes on.
    const download_outcome& outcome() const { return outcome_; }

private:
    // A failed write leaves as write_error: nobody would see what follows.
    static void line(const std::string& text) {
        vexa::line_writer(vexa::platform::standard_output).line(text);
    }

    void say(const std::string& text) const {
        if (stream_ == 0)
            line(text);
        else if (verbose_)
            line("[" + std::to_string(stream_) + "] " + text);
    }

    nlohmann::ordered_json tagged(nlohmann::ordered_json more) const {
        if (stream_ > 0) more["stream"] = stream_;
        return more;
    }

    events::event_lines* json_;
    bool verbose_;
    int stream_;
    download_outcome outcome_;
};

} // namespace ratefetch

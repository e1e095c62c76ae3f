#pragma once

// What a measuring connection tells as it measures, as plain records (seconds, bytes), and the
// sink that hears the ones it tells by itself: its establishment and its end, which come from
// the handler as much as from the entry. The lines and events are rendered from these alone.

#include "ratefetch/events.hpp"
#include "ratefetch/limit.hpp"
#include "ratefetch/response.hpp"
#include "ratefetch/tcp_view.hpp"

#include <cstdint>
#include <string>

namespace ratefetch {

// What the entry learns of a download after the manager has dropped its socket.
struct download_outcome : events::answer_facts {
    std::string reason;   // of the final status line
    std::string location; // of a redirect
    body_framing framing = body_framing::unknown;
    bool head_read = false;
    answer_fault fault = answer_fault::none;
    std::string fault_text;  // the start of the faulty line
    bool counted = false;    // a close line was printed
    std::uint64_t bytes = 0; // received in all, head included
    bool redirected = false; // a redirect to follow (-L): nothing was printed, the rest not read
    setup_times times;
    double first_byte = -1; // seconds from the connection to the first byte; below 0: none came
};

// Where a connection is: its address as the JSON gives it, its peer as the lines name it
// ("192.0.2.1", "[::1]"), and the port.
struct connection_place {
    std::string address;
    std::string peer;
    int port = 0;
};

// The connection stood (and, for https://, its TLS): tls_version and tls_cipher empty for
// http://.
struct establish_record {
    connection_place at;
    setup_times times;
    std::string tls_version;
    std::string tls_cipher;
};

// The span since the previous throughput line.
struct interval_record {
    connection_place at;
    double elapsed = 0;      // since the connection stood, on the millisecond clock the line prints
    double mbps = 0;         // over the span, on that clock
    double start = 0;        // the span on the precise clock, since the connection stood
    double end = 0;          //
    std::uint64_t bytes = 0; // that came in the span
    tcp_span tcp;            // TCP's view of the span, where it was read (--json, -v)
};

// The end of the count.
struct close_record {
    connection_place at;
    download_outcome outcome;
    double elapsed = 0; // as interval_record's, over the whole download
    double mbps = 0;
    double seconds = 0; // on the precise clock, from the connection to the end
    tcp_span tcp;       // the whole download as one span, where it was read
    limit_verdict verdict;
};

// Hears what a connection tells by itself.
class connection_sink {
public:
    connection_sink() = default;
    connection_sink(const connection_sink&) = delete;
    connection_sink& operator=(const connection_sink&) = delete;
    virtual ~connection_sink() = default;

    virtual void established(const establish_record& r) = 0;
    virtual void closed(const close_record& r) = 0;
    // -L: the head named a redirect to follow; the connection is closed, nothing is said.
    virtual void redirected(const download_outcome& o) = 0;
};

} // namespace ratefetch

#include "ratefetch/response.hpp"
#include "support/response_feed.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

struct decoded {
    bool complete = false;
    ratefetch::answer_fault fault = ratefetch::answer_fault::none;
    std::uint64_t body_bytes = 0;
};

// A chunked body read whole, written apart from the reader: sizes in hex up to 64 bits, anything
// after the digits to the line's end (extensions), the data, its line end (CRs, then LF), and
// after the last chunk the trailer's lines up to an empty one. Inputs stay under the line limits.
decoded decode(const std::string& b) {
    decoded d;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = b.find('\n', at);
        if (end == std::string::npos) break;
        std::uint64_t size = 0;
        std::size_t digits = 0;
        bool overflow = false;
        for (std::size_t i = at; i < end; ++i) {
            const char c = b[i];
            const int v = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (v < 0) break;
            if (size >> 60 != 0) overflow = true;
            size = size << 4 | static_cast<std::uint64_t>(v);
            ++digits;
        }
        if (digits == 0 || overflow) {
            d.fault = ratefetch::answer_fault::chunk_size;
            d.body_bytes = at;
            return d;
        }
        at = end + 1;
        if (size == 0) {
            // Trailer lines, to the empty one (a lone CR is empty too).
            for (;;) {
                const std::size_t line_end = b.find('\n', at);
                if (line_end == std::string::npos) {
                    d.body_bytes = b.size();
                    return d;
                }
                const bool empty = line_end == at || (line_end == at + 1 && b[at] == '\r');
                at = line_end + 1;
                if (empty) {
                    d.complete = true;
                    d.body_bytes = at;
                    return d;
                }
            }
        }
        if (size > b.size() - at) break;
        at += static_cast<std::size_t>(size);
        while (at < b.size() && b[at] == '\r') ++at;
        if (at == b.size()) break;
        if (b[at] != '\n') {
            d.fault = ratefetch::answer_fault::chunk_end;
            d.body_bytes = at;
            return d;
        }
        ++at;
    }
    d.body_bytes = b.size();
    return d;
}

ratefetch::response_reader read(const std::string& stream, std::size_t piece) {
    return vexa_test::feed_as_the_meter(stream, piece, [](const ratefetch::response_reader&, std::size_t) {});
}

} // namespace

// The first byte chooses the piece size, the rest is a chunked body. However it is cut into
// receives, the reader ends the body where the decoder does, or names the same fault at the same
// byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = data[0] % 17 + 1;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    const decoded want = decode(body);
    for (const std::size_t p : {std::size_t{0}, piece}) {
        const ratefetch::response_reader r = read(head + body, p);
        if (r.framing() != ratefetch::body_framing::chunked || r.complete() != want.complete ||
            r.fault() != want.fault || r.body_bytes() != want.body_bytes || !r.head_read())
            __builtin_trap();
    }
    return 0;
}

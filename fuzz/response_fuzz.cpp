#include "ratefetch/response.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// The stream fed as the meter feeds it: pieces of `piece` bytes (0: all at once), counted unseen
// where the reader lets them go unseen, until the body's end.
ratefetch::response_reader read(const std::string& stream, std::size_t piece) {
    ratefetch::response_reader r;
    std::size_t at = 0;
    while (at < stream.size() && !r.complete()) {
        const std::uint64_t unseen = r.skippable();
        std::size_t n = piece == 0 ? stream.size() - at : std::min(piece, stream.size() - at);
        if (unseen > 0) {
            n = static_cast<std::size_t>(std::min<std::uint64_t>(unseen, n));
            r.skip(n);
        } else {
            r.feed(stream.data() + at, n);
        }
        at += n;
        if (r.total_bytes() != at) __builtin_trap();
    }
    r.end();
    return r;
}

} // namespace

// The first byte chooses the piece size, the rest is what a server sent. However the stream is cut
// into receives, the reader settles the same status, framing and end, and its counts stay within
// what came.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = data[0] % 17 + 1;
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    const ratefetch::response_reader whole = read(stream, 0);
    const ratefetch::response_reader cut = read(stream, piece);
    if (whole.status() != cut.status() || whole.framing() != cut.framing() ||
        whole.complete() != cut.complete() || whole.body_bytes() != cut.body_bytes() ||
        whole.reason() != cut.reason() || whole.location() != cut.location())
        __builtin_trap();
    if (whole.body_bytes() > whole.total_bytes() || whole.total_bytes() > stream.size()) __builtin_trap();
    // A whole declared body is exactly its length; none is ever longer.
    if (whole.content_length() >= 0 &&
        whole.body_bytes() > static_cast<std::uint64_t>(whole.content_length()))
        __builtin_trap();
    if (whole.complete() && whole.content_length() >= 0 &&
        whole.body_bytes() != static_cast<std::uint64_t>(whole.content_length()))
        __builtin_trap();
    if (whole.reason().size() > ratefetch::response_reader::reason_limit) __builtin_trap();
    return 0;
}

#pragma once

// A server's stream fed to the response reader as the meter feeds it: in pieces, counted unseen
// where the reader lets bytes go unseen, until the body's end. The unit tests and the fuzz target
// read answers through it alike.

#include "ratefetch/response.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa_test {

// Pieces of piece bytes (0: all at once); after_each(reader, bytes taken so far) looks at the
// reader after every piece.
template<class AfterEach>
ratefetch::response_reader feed_as_the_meter(const std::string& stream, std::size_t piece,
                                             AfterEach after_each) {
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
        after_each(r, at);
    }
    r.end();
    return r;
}

} // namespace vexa_test

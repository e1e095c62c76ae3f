#include "ratefetch/response.hpp"

#include "support/response_feed.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// The meter's way of feeding; no piece makes the body more than what came.
ratefetch::response_reader read(const std::string& stream, std::size_t piece) {
    return vexa_test::feed_as_the_meter(stream, piece,
                                        [](const ratefetch::response_reader& r, std::size_t at) {
                                            if (r.body_bytes() > at) __builtin_trap();
                                        });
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
        whole.reason() != cut.reason() || whole.location() != cut.location() ||
        whole.fault() != cut.fault() || whole.fault_text() != cut.fault_text())
        __builtin_trap();
    // What could not be read is no body, and no body is whole past it.
    if (whole.fault() != ratefetch::answer_fault::none && whole.complete()) __builtin_trap();
    if (whole.fault_text().size() > ratefetch::response_reader::fault_text_limit) __builtin_trap();
    if (whole.body_bytes() > stream.size()) __builtin_trap();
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

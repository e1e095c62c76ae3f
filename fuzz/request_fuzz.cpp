#include "ratefetch/request.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Line ends and control bytes in a request: the text's own CR LF pairs must be the only ones.
std::size_t controls(const std::string& r) {
    std::size_t n = 0;
    for (const char c : r) n += ratefetch::is_control(c) && c != '\t' ? 1 : 0;
    return n;
}

} // namespace

// The input up to the first NUL byte is a URL, each later NUL-separated piece a header line given
// with -H (the first also a redirect's Location). Whatever the input, a request made of what the checks let
// through has the request line, one line per header and the empty line, and nothing else: no byte typed ends
// or adds a line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> pieces;
    for (std::size_t at = 0;;) {
        const std::size_t nul = input.find('\0', at);
        pieces.push_back(input.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
        if (nul == std::string::npos) break;
        at = nul + 1;
    }
    const ratefetch::url_parts u = ratefetch::split_url(pieces.front());
    if (!u.valid) return 0;
    // The second piece as a redirect's Location: where it leads is checked as a typed URL is.
    if (pieces.size() > 1) {
        const ratefetch::url_parts next = ratefetch::split_url(ratefetch::follow_location(u, pieces[1]));
        if (next.valid && (next.host.empty() || controls(next.host) != 0 || controls(next.path) != 0))
            __builtin_trap();
    }
    if (u.path.find(' ') != std::string::npos || u.path.find('#') != std::string::npos) __builtin_trap();
    if (u.host.empty() || controls(u.host) != 0) __builtin_trap();
    std::vector<std::string> headers;
    for (std::size_t i = 1; i < pieces.size(); ++i)
        if (ratefetch::valid_header(pieces[i])) headers.push_back(pieces[i]);
    const std::string r = ratefetch::request_text(u.path, headers);
    if (r.compare(0, 5, "GET /") != 0) __builtin_trap();
    if (controls(r) != 2 * (headers.size() + 2)) __builtin_trap();
    // The request line ends at the first line end, after the path and the version.
    const std::string line = "GET /" + u.path + " HTTP/1.0\r\n";
    if (r.compare(0, line.size(), line) != 0 || r.size() < 4 || r.compare(r.size() - 4, 4, "\r\n\r\n") != 0)
        __builtin_trap();
    return 0;
}

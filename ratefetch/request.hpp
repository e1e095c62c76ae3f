#pragma once

// What ratefetch sends: the URL split into host and path, checked so that nothing the user typed
// can add to the request or split its line, and the request text with the user's header lines.

#include "vexa/text/separators.hpp"
#include "vexa/text/tokenizer.hpp"

#include <string>
#include <vector>

namespace ratefetch {

struct url_parts {
    bool valid = false;
    std::string host; // without brackets; an IPv6 zone as "%zone"
    bool bracketed = false;
    std::string path; // without the leading "/" and the fragment
};

inline bool is_control(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
}

// http://host/path, http://host/ or http://host. A control byte anywhere, or a blank in the path,
// would change the request's bytes: no URL. The fragment (from '#') names a part of the answer
// for the client alone and is never sent. Whether a bracketed host is an IPv6 address is the
// caller's to check.
inline url_parts split_url(const std::string& url) {
    url_parts u;
    for (const char c : url)
        if (is_control(c)) return u;
    const std::string sent = url.substr(0, url.find('#'));
    const vexa::basic_tokenizer<vexa::format_separator<char>> fields(
            sent, vexa::format_separator<char>("http://%s/%s"));
    if (fields.size() == 0 || fields[0].empty()) return u;
    u.host = fields[0];
    u.path = fields.size() > 1 ? fields[1] : std::string();
    if (u.path.find(' ') != std::string::npos) return u;
    u.bracketed = u.host.size() >= 2 && u.host.front() == '[' && u.host.back() == ']';
    if (u.bracketed) {
        u.host = u.host.substr(1, u.host.size() - 2);
        // A zone in a URL is written "%25zone" (RFC 6874); a bare "%" is taken as well.
        const std::size_t zone = u.host.find("%25");
        if (zone != std::string::npos && zone + 3 < u.host.size()) u.host.erase(zone + 1, 2);
        if (u.host.empty()) return u;
    }
    u.valid = true;
    return u;
}

// "Name: value" as a request header line takes it: a name of visible characters without ':' and
// no control byte but tab in the value (a CR or LF would end the line or the whole head).
inline bool valid_header(const std::string& h) {
    const std::size_t colon = h.find(':');
    if (colon == 0 || colon == std::string::npos) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        const auto b = static_cast<unsigned char>(h[i]);
        if (b <= 0x20 || b >= 0x7f) return false;
    }
    for (std::size_t i = colon + 1; i < h.size(); ++i)
        if (is_control(h[i]) && h[i] != '\t') return false;
    return true;
}

// Without headers, the request line and the empty line that ends the head, nothing else.
inline std::string request_text(const std::string& path, const std::vector<std::string>& headers) {
    std::string r = "GET /" + path + " HTTP/1.0\r\n";
    for (const std::string& h : headers) r += h + "\r\n";
    return r + "\r\n";
}

} // namespace ratefetch

#pragma once

// What ratefetch sends: the URL split into host and path, checked so that nothing the user typed
// can add to the request or split its line, and the request text with the user's header lines.

#include "vexa/text/lower.hpp"
#include "vexa/text/separators.hpp"
#include "vexa/text/tokenizer.hpp"

#include <string>
#include <vector>

namespace ratefetch {

struct url_parts {
    bool valid = false;
    std::string host; // without brackets; an IPv6 zone as "%zone"
    bool bracketed = false;
    std::string path;         // without the leading "/" and the fragment
    bool secure = false;      // https://
    bool credentials = false; // user or user:password before an '@' in the host: never used
};

// The scheme's length where the URL begins with http:// or https://, in any case (RFC 3986 3.1),
// else 0; secure tells which.
inline std::size_t scheme_length(const std::string& url, bool& secure) {
    for (const char* scheme : {"https://", "http://"}) {
        const std::size_t n = std::char_traits<char>::length(scheme);
        if (url.size() < n) continue;
        if (vexa::ascii_lower(url.substr(0, n)) == scheme) {
            secure = n == 8;
            return n;
        }
    }
    return 0;
}

inline bool is_control(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
}

// http://host/path, http://host/ or http://host, and the same with https://. A control byte anywhere, or a
// blank in the path, would change the request's bytes: no URL. The fragment (from '#') names a part of the
// answer for the client alone and is never sent. Whether a bracketed host is an IPv6 address is the caller's
// to check.
inline url_parts split_url(const std::string& url) {
    url_parts u;
    for (const char c : url)
        if (is_control(c)) return u;
    const std::size_t scheme = scheme_length(url, u.secure);
    if (scheme == 0) return u;
    const std::string sent = "http://" + url.substr(scheme, url.find('#') - scheme);
    const vexa::basic_tokenizer<vexa::format_separator<char>> fields(
            sent, vexa::format_separator<char>("http://%s/%s"));
    if (fields.size() == 0 || fields[0].empty()) return u;
    u.host = fields[0];
    u.path = fields.size() > 1 ? fields[1] : std::string();
    // user:password@host (RFC 3986 3.2.1): refused, so that neither goes to a resolver or a server.
    u.credentials = u.host.find('@') != std::string::npos;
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

// What to tell a user whose URL is none (empty: nothing to add): a missing scheme, an IPv6
// address without its brackets.
inline std::string mend_url(const std::string& url, const url_parts& u) {
    bool secure = false;
    if (scheme_length(url, secure) == 0) {
        // Another scheme, or the start of one ("http:/"), is no host.
        const std::string first = url.substr(0, url.find('/'));
        if (first.empty() || first.back() == ':' || url.find("://") != std::string::npos)
            return std::string();
        return "did you mean http://" + url + (url.find('/') == std::string::npos ? "/" : "") + "?";
    }
    if (u.valid && !u.bracketed && u.host.find(':') != std::string::npos) {
        const std::string scheme = secure ? "https://" : "http://";
        return "an IPv6 address goes in brackets: " + scheme + "[" + u.host + "]/" + u.path;
    }
    return std::string();
}

// Whether a host as the URL gives it carries a port (host:8080, [::1]:8080): ratefetch takes
// none, and the look-up of such a name fails.
inline bool has_port(const std::string& host, bool bracketed) {
    return !bracketed && host.find(':') != std::string::npos;
}

// The URL a redirect's Location names, from the URL it came from (RFC 3986 5.2, without dot
// segments: the server sees them as written): absolute, scheme-relative ("//host/p"),
// absolute-path ("/p") or relative to the directory of the path ("p").
inline std::string follow_location(const url_parts& from, const std::string& location) {
    bool secure = false;
    if (scheme_length(location, secure) > 0) return location;
    const std::string scheme = from.secure ? "https:" : "http:";
    if (location.compare(0, 2, "//") == 0) return scheme + location;
    std::string host = from.host;
    if (from.bracketed) {
        // A zone goes back into URL form (RFC 6874).
        const std::size_t zone = host.find('%');
        if (zone != std::string::npos) host.insert(zone + 1, "25");
        host = "[" + host + "]";
    }
    const std::string origin = scheme + "//" + host;
    if (!location.empty() && location[0] == '/') return origin + location;
    const std::string path = from.path.substr(0, from.path.find('?'));
    const std::size_t slash = path.rfind('/');
    return origin + "/" + (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + location;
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

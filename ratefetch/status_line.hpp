#pragma once

// The status code of an HTTP/1.x response, read from the start of its status line as the
// response reader collects it.

#include <cstddef>

namespace ratefetch {

// What the first bytes say: a code from 0 to 999, or one of these.
constexpr int status_unknown = -1; // no status line: an HTTP/0.9 answer, another protocol, nothing
constexpr int status_need_more = -2;

// "HTTP/1.1 200 " is the shortest head that settles it: a status line is "HTTP/" DIGIT "." DIGIT,
// a blank and three digits, then the blank before the reason, or the line's end where the reason
// is left out.
constexpr std::size_t status_head_size = 13;

// head holds the stream's first n bytes; ended: no more will come.
inline int http_status_of(const char* head, std::size_t n, bool ended) {
    const char shape[] = "HTTP/#.# ###";
    const std::size_t fixed = sizeof shape - 1;
    for (std::size_t i = 0; i < n && i < fixed; ++i) {
        const char c = head[i];
        const bool fits = shape[i] == '#' ? c >= '0' && c <= '9' : c == shape[i];
        if (!fits) return status_unknown;
    }
    if (n < fixed) return ended ? status_unknown : status_need_more;
    if (n > fixed) {
        const char after = head[fixed];
        if (after != ' ' && after != '\r' && after != '\n') return status_unknown;
    } else if (!ended) {
        return status_need_more;
    }
    return (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
}

} // namespace ratefetch

#pragma once

// Reads an HTTP/1.x response as it streams past the meter: the final status after any 1xx, the
// body's framing (Content-Length, chunked, or the close), and where the body ends. It never holds
// more than one line; it tells the meter how many of the next bytes it need not see, so that the
// body's data is counted without being copied.

#include "ratefetch/status_line.hpp"
#include "vexa/text/lower.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace ratefetch {

// How the answer's end is known.
enum class body_framing {
    unknown, // the head is not read yet (or never ends)
    none,    // no body: 204, 304, or a 1xx as the last head
    length,  // Content-Length
    chunked, // Transfer-Encoding: chunked
    close,   // the server's close ends it (no length given, or no HTTP head at all)
};

// Where an answer that began as HTTP stops being one we can read: the rest is counted to the close
// and is no body.
enum class answer_fault {
    none,
    head_line,    // a line of the head longer than line_limit
    head_size,    // header lines beyond head_limit in all, without the empty line
    chunk_size,   // a chunk's size line that gives no size (not hex, or beyond 64 bits)
    chunk_end,    // a chunk's data not followed by its line end
    trailer_line, // a trailer line longer than line_limit
};

class response_reader {
public:
    static constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
    // Bytes of one line of the head, a chunk's size line or a trailer line; bytes of all the
    // header lines of the heads (or of the trailer); line ends left out. Past either the answer
    // has a fault.
    static constexpr std::size_t line_limit = 16384;
    static constexpr std::size_t head_limit = 1 << 20;
    static constexpr std::size_t reason_limit = 200;
    // Bytes of a faulty line kept to name it.
    static constexpr std::size_t fault_text_limit = 32;

    // How many of the next bytes may be counted unseen; 0: feed() must see them.
    std::uint64_t skippable() const {
        switch (state_) {
        case state::chunk_data:
            return chunk_left_;
        case state::body:
            return framing_ == body_framing::length ? length_ - body_ : unbounded;
        case state::done:
        case state::unread:
        case state::faulty:
            return unbounded;
        default:
            return 0;
        }
    }

    // n of the next bytes, counted unseen; n is at most skippable().
    void skip(std::uint64_t n) {
        total_ += n;
        if (in_body()) body_ += n;
        if (state_ == state::chunk_data) {
            chunk_left_ -= n;
            if (chunk_left_ == 0) state_ = state::chunk_data_end;
        } else if (state_ == state::body && framing_ == body_framing::length && body_ == length_) {
            state_ = state::done;
        }
    }

    // The next n bytes of the stream.
    void feed(const char* p, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            const std::uint64_t free = skippable();
            if (free > 0) {
                const std::size_t take = free < n - i ? static_cast<std::size_t>(free) : n - i;
                skip(take);
                i += take;
                continue;
            }
            const char c = p[i++];
            ++total_;
            if (in_body()) ++body_;
            take(c);
        }
    }

    // The connection has ended: a status line cut short is none.
    void end() {
        if (status_ == status_need_more) status_ = http_status_of(line_.data(), line_.size(), true);
    }

    // The final status code once known; status_unknown without a status line; status_need_more
    // while the first bytes have not settled it.
    int status() const { return status_; }
    const std::string& reason() const { return reason_; }
    // The Location header of the final head, for a redirect.
    const std::string& location() const { return location_; }
    body_framing framing() const { return framing_; }
    // Content-Length of the final head, or -1 when it gave none.
    std::int64_t content_length() const {
        return framing_ == body_framing::length ? static_cast<std::int64_t>(length_) : -1;
    }
    // The body's bytes as they came after the final head, chunk framing included; an answer
    // without a head is all body.
    std::uint64_t body_bytes() const { return headless_ ? total_ : body_; }
    // The declared or chunked body has come whole (or there is none).
    bool complete() const { return state_ == state::done; }
    // The final head has been read.
    bool head_read() const {
        return state_ != state::status_line && state_ != state::header && fault_ != answer_fault::head_line &&
               fault_ != answer_fault::head_size;
    }
    // What made the answer unreadable, and the start of the line that did (a chunk size line).
    answer_fault fault() const { return fault_; }
    const std::string& fault_text() const { return fault_text_; }
    // Whether the end of the body can be told from the close alone: framed bodies can.
    bool framed() const {
        return framing_ == body_framing::length || framing_ == body_framing::chunked ||
               framing_ == body_framing::none;
    }

private:
    enum class state {
        status_line,
        header,
        body, // length or close framing
        chunk_size,
        chunk_data,
        chunk_data_end,
        trailer,
        done,
        unread, // no head: counted to the close
        faulty, // past a fault: counted to the close, not as body
    };

    // Bytes past the body's end (none should come) are not the body's.
    bool in_body() const {
        return state_ != state::status_line && state_ != state::header && state_ != state::done &&
               state_ != state::faulty;
    }

    void take(char c) {
        if (state_ == state::chunk_data_end) {
            // The CR LF after a chunk's data; a bare LF is taken too.
            if (c == '\r') return;
            if (c == '\n')
                state_ = state::chunk_size;
            else
                fail(answer_fault::chunk_end, 1);
            return;
        }
        if (state_ == state::status_line && status_ == status_need_more) {
            line_ += c;
            status_ = http_status_of(line_.data(), line_.size(), false);
            if (status_ == status_unknown) {
                headless_ = true;
                give_up();
                return;
            }
            if (c == '\n') line_done();
            return;
        }
        if (c == '\n') {
            line_done();
            return;
        }
        // At the limit only the CR of the line's end may come.
        if (line_.size() > line_limit || (line_.size() == line_limit && c != '\r')) {
            fail(state_ == state::chunk_size ? answer_fault::chunk_size
                 : state_ == state::trailer  ? answer_fault::trailer_line
                                             : answer_fault::head_line,
                 line_.size() + 1);
            return;
        }
        // Line ends are not counted: a CR may still end a line at the limit.
        const bool counted = (state_ == state::header || state_ == state::trailer) && c != '\r';
        if (counted && head_ >= head_limit) {
            fail(state_ == state::trailer ? answer_fault::trailer_line : answer_fault::head_size, 1);
            return;
        }
        line_ += c;
        if (counted) ++head_;
    }

    // An answer without a status line is counted to the close as all body.
    void give_up() {
        state_ = state::unread;
        framing_ = body_framing::close;
        line_.clear();
        line_.shrink_to_fit();
    }

    // The answer stops being one we read: the rest is counted to the close and is no body, nor are
    // the `taken` bytes of the faulty line already counted. A head that never ended frames nothing.
    void fail(answer_fault why, std::size_t taken) {
        if (in_body()) body_ -= taken < body_ ? taken : body_;
        fault_ = why;
        // A size line is named by its start; a line too long is named by its limit.
        if (why == answer_fault::chunk_size) fault_text_ = line_.substr(0, fault_text_limit);
        if (why == answer_fault::head_line || why == answer_fault::head_size)
            framing_ = body_framing::unknown;
        state_ = state::faulty;
        line_.clear();
        line_.shrink_to_fit();
    }

    void line_done() {
        const std::size_t raw = line_.size() + 1;
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        switch (state_) {
        case state::status_line:
            status_line_done();
            break;
        case state::header:
            if (line_.empty())
                head_done();
            else
                header(line_);
            break;
        case state::chunk_size:
            chunk_size_done(raw);
            break;
        case state::trailer:
            if (line_.empty()) state_ = state::done;
            break;
        default:
            break;
        }
        line_.clear();
    }

    void status_line_done() {
        // The code is settled by the line's end; the reason follows the blank after it.
        status_ = http_status_of(line_.data(), line_.size(), true);
        if (status_ < 0) {
            give_up();
            return;
        }
        reason_ = line_.size() > status_head_size ? line_.substr(status_head_size, reason_limit)
                                                  : std::string();
        state_ = state::header;
        length_ = 0;
        has_length_ = false;
        bad_length_ = false;
        chunked_ = false;
        encoded_ = false;
        location_.clear();
    }

    static bool same_name(const std::string& line, std::size_t colon, const char* name) {
        std::size_t i = 0;
        for (; i < colon && name[i] != '\0'; ++i) {
            if (vexa::ascii_lower(line[i]) != name[i]) return false;
        }
        return i == colon && name[i] == '\0';
    }

    static std::string trimmed(const std::string& s) {
        const std::size_t a = s.find_first_not_of(" \t");
        if (a == std::string::npos) return std::string();
        return s.substr(a, s.find_last_not_of(" \t") - a + 1);
    }

    void header(const std::string& line) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) return;
        const std::string value = trimmed(line.substr(colon + 1));
        if (same_name(line, colon, "content-length")) {
            std::uint64_t v = 0;
            bool ok = !value.empty();
            for (const char c : value) {
                if (c < '0' || c > '9' || v > (unbounded - 9) / 10) {
                    ok = false;
                    break;
                }
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
            }
            // Two different lengths, or one that is no number, give no length to trust.
            if (!ok || (has_length_ && v != length_)) bad_length_ = true;
            length_ = v;
            has_length_ = true;
        } else if (same_name(line, colon, "transfer-encoding")) {
            encoded_ = true;
            // Chunked must be the last coding for the framing to be chunked.
            const std::size_t comma = value.find_last_of(',');
            const std::string last = trimmed(comma == std::string::npos ? value : value.substr(comma + 1));
            chunked_ = vexa::ascii_lower(last) == "chunked";
        } else if (same_name(line, colon, "location")) {
            location_ = value.substr(0, reason_limit);
        }
    }

    void head_done() {
        // A 1xx (but 101, which hands the connection over) is followed by the real head.
        if (status_ >= 100 && status_ < 200 && status_ != 101) {
            state_ = state::status_line;
            status_ = status_need_more;
            return;
        }
        if (status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)) {
            framing_ = status_ == 101 ? body_framing::close : body_framing::none;
            state_ = status_ == 101 ? state::body : state::done;
        } else if (encoded_) {
            framing_ = chunked_ ? body_framing::chunked : body_framing::close;
            state_ = chunked_ ? state::chunk_size : state::body;
            head_ = 0; // a trailer has limits of its own
        } else if (has_length_ && !bad_length_) {
            framing_ = body_framing::length;
            state_ = length_ == 0 ? state::done : state::body;
        } else {
            framing_ = body_framing::close;
            state_ = state::body;
        }
    }

    // raw: the line's bytes as they came, its line end included.
    void chunk_size_done(std::size_t raw) {
        std::uint64_t v = 0;
        std::size_t digits = 0;
        for (const char c : line_) {
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0) break;
            if (v > (unbounded >> 4)) {
                digits = 0;
                break;
            }
            v = v * 16 + static_cast<std::uint64_t>(d);
            ++digits;
        }
        // A size line that is no size: the body ends before it.
        if (digits == 0) {
            fail(answer_fault::chunk_size, raw);
            return;
        }
        chunk_left_ = v;
        state_ = v == 0 ? state::trailer : state::chunk_data;
    }

    state state_ = state::status_line;
    body_framing framing_ = body_framing::unknown;
    int status_ = status_need_more;
    std::string line_;
    std::string reason_;
    std::string location_;
    std::size_t head_ = 0; // bytes of header lines kept so far
    std::uint64_t length_ = 0;
    bool has_length_ = false;
    bool bad_length_ = false;
    bool chunked_ = false;
    bool encoded_ = false;
    bool headless_ = false; // the stream began with no status line
    answer_fault fault_ = answer_fault::none;
    std::string fault_text_;
    std::uint64_t chunk_left_ = 0;
    std::uint64_t body_ = 0;
    std::uint64_t total_ = 0;
};

} // namespace ratefetch

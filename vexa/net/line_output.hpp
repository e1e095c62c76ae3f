#pragma once

// The programs' output: every line goes out with one write as soon as it is complete, and a write
// that fails is an error (a full disk, a closed descriptor), so that a run does not go on
// measuring for nobody.

#include "vexa/net/standard_handles.hpp"
#include "vexa/platform.hpp"

#include <cstddef>
#include <functional>
#include <ios>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace vexa {

// A write to standard output or standard error failed: what() is "write error: " and the system's
// text, the line a program prints after its name.
class write_error : public std::runtime_error {
public:
    explicit write_error(platform::error_code code)
            : std::runtime_error("write error: " + code.text()), code_(code.value()) {}

    int code() const noexcept { return code_; }

private:
    int code_;
};

class progress_line;

namespace detail {
// The progress line now on show, if any: every other write takes it away first.
inline progress_line*& shown_progress() {
    static progress_line* shown = nullptr;
    return shown;
}
inline void clear_progress();
} // namespace detail

// Writes texts whole to one descriptor; a failure throws write_error.
class line_writer {
public:
    explicit line_writer(platform::handle_type handle) : handle_(handle) {}

    void write(const char* data, std::size_t size) const {
        detail::clear_progress();
        // A pipe or terminal may take a part; a non-blocking one that is full takes nothing yet.
        for (int round = 0; size > 0; ++round) {
            const platform::result<long> n = platform::write(handle_, data, size);
            if (n.value > 0) {
                data += n.value;
                size -= static_cast<std::size_t>(n.value);
                continue;
            }
            const platform::error_code e = n.ok() ? platform::error_code::no_space() : n.error;
            if (round >= 100000) throw write_error(e);
            if (e.interrupted()) continue;
            if (e.would_block() && platform::wait_writable(handle_, -1).ok()) continue;
            throw write_error(e);
        }
    }

    // The text and an end of line, in one write where the system takes it whole.
    void line(const std::string& text) const {
        std::string whole;
        whole.reserve(text.size() + 1);
        whole.append(text).push_back('\n');
        write(whole.data(), whole.size());
    }

    platform::handle_type handle() const { return handle_; }

private:
    platform::handle_type handle_;
};

// A stream buffer that keeps what a stream writes and hands it to a line_writer at each flush
// (std::endl). Its write_error goes through the stream only when the stream throws on badbit,
// which line_stream arranges.
class line_buffer : public std::streambuf {
public:
    explicit line_buffer(platform::handle_type handle) : out_(handle) {}

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            pending_.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<std::size_t>(n));
        return n;
    }

    int sync() override {
        if (pending_.empty()) return 0;
        std::string text;
        text.swap(pending_);
        out_.write(text.data(), text.size());
        return 0;
    }

private:
    line_writer out_;
    std::string pending_;
};

// An output stream on a descriptor whose every flush is checked: a failed write leaves the output
// operation that flushed (std::endl, flush()) as write_error.
class line_stream : public std::ostream {
public:
    explicit line_stream(platform::handle_type handle) : std::ostream(nullptr), buffer_(handle) {
        // The buffer exists only now; rdbuf() also clears the badbit of the null buffer.
        rdbuf(&buffer_);
        exceptions(std::ios::badbit);
    }

private:
    line_buffer buffer_;
};

// A line of progress on a terminal, rewritten in place: each show() replaces the one before, and
// any other line written takes it away first, so that lines never land after a progress text.
// Blanks rather than terminal controls wipe it: any terminal takes them. Nothing is written where
// the descriptor is not a terminal, or where the line was not asked for.
class progress_line {
public:
    progress_line(platform::handle_type handle, bool asked)
            : handle_(handle), on_(asked && platform::is_terminal(handle)) {}
    // A run's: on standard error.
    explicit progress_line(bool asked) : progress_line(platform::standard_error, asked) {}
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;
    ~progress_line() {
        try {
            clear();
        } catch (const write_error&) {
            // Standard error is gone; nothing is left to tidy.
        }
        if (detail::shown_progress() == this) detail::shown_progress() = nullptr;
    }

    bool on() const { return on_; }

    // What a run's loops call with each new text; empty where the line is off, so that they
    // build no text for it.
    std::function<void(const std::string&)> shower() {
        if (!on_) return {};
        return [this](const std::string& text) { show(text); };
    }

    void show(const std::string& text) {
        if (!on_) return;
        if (detail::shown_progress() != this) {
            detail::clear_progress();
            shown_ = 0;
        }
        std::string whole = "\r" + text;
        if (text.size() < shown_) whole.append(shown_ - text.size(), ' ').append("\r").append(text);
        put(whole);
        shown_ = text.size();
        detail::shown_progress() = this;
    }

    void clear() {
        if (detail::shown_progress() != this) return;
        detail::shown_progress() = nullptr;
        put("\r" + std::string(shown_, ' ') + "\r");
        shown_ = 0;
    }

private:
    // Not through line_writer, whose write would take this line away first.
    void put(const std::string& text) const {
        progress_line* const was = detail::shown_progress();
        detail::shown_progress() = nullptr;
        line_writer(handle_).write(text.data(), text.size());
        detail::shown_progress() = was;
    }

    platform::handle_type handle_;
    bool on_;
    std::size_t shown_ = 0;
};

inline void detail::clear_progress() {
    if (shown_progress() != nullptr) shown_progress()->clear();
}

// A program's body, run with descriptors 0 to 2 held. A failed write of its output ends it with
// status -1, said as "program: write error: ..." on a writer of its own where standard error still
// takes it: the stream that failed may be the program's standard error.
template<class Body>
int run_checking_output(const char* program, Body body) {
    hold_standard_handles();
    try {
        return body();
    } catch (const write_error& e) {
        try {
            line_writer(platform::standard_error).line(std::string(program) + ": " + e.what());
        } catch (const write_error&) {}
        return -1;
    }
}

} // namespace vexa

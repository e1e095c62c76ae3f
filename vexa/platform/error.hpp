#pragma once

// The system's error numbers as values: taken at the call that failed, carried with its result,
// and asked by name, so that no errno name is needed above the seam.

#include <cerrno>
#include <cstring>
#include <string>

namespace vexa {
namespace platform {

namespace detail {
// strerror_r comes in two shapes: GNU returns the text (maybe not in buf),
// XSI returns 0 or an error number and fills buf.
inline const char* strerror_result(char* result, const char*) {
    return result;
}
inline const char* strerror_result(int result, const char* buf) {
    return result == 0 ? buf : nullptr;
}
} // namespace detail

// The C library's text for an error number; glibc's is "Unknown error N" for one it has no text for.
inline std::string error_text(int code) {
    char buf[1024];
    buf[0] = '\0';
    const char* text = detail::strerror_result(::strerror_r(code, buf, sizeof buf), buf);
    if (text == nullptr) return "Unknown error " + std::to_string(code);
    return std::string(text);
}

// An errno value, read right after the call that failed; 0 where it succeeded.
class error_code {
public:
    constexpr error_code() noexcept = default;
    constexpr explicit error_code(int value) noexcept : value_(value) {}

    // errno as the call just made left it.
    static error_code last() noexcept { return error_code(errno); }
    // What a wait with nothing to wait on and no limit gets instead of blocking for ever.
    static constexpr error_code invalid_argument() noexcept { return error_code(EINVAL); }
    // What an output that takes nothing without an error has: no room, as far as we can tell.
    static constexpr error_code no_space() noexcept { return error_code(ENOSPC); }
    // A connection not made within its limit, as the kernel says once its SYN retries are spent.
    static constexpr error_code timed_out() noexcept { return error_code(ETIMEDOUT); }
    // Nothing to take yet on a socket that does not wait (would_block()).
    static constexpr error_code try_again() noexcept { return error_code(EAGAIN); }
    // A wait that a signal or a stop request cut short (interrupted()).
    static constexpr error_code interruption() noexcept { return error_code(EINTR); }
    // The peer broke the protocol (a TLS record that fails its check).
    static constexpr error_code protocol_error() noexcept { return error_code(EPROTO); }
    // A right that could not be given up as asked: the kernel's own refusal (EPERM).
    static constexpr error_code not_permitted() noexcept { return error_code(EPERM); }

    constexpr int value() const noexcept { return value_; }
    constexpr bool ok() const noexcept { return value_ == 0; }
    constexpr bool failed() const noexcept { return value_ != 0; }

    // A connect on a socket that does not wait: the handshake goes on in the kernel (EINPROGRESS).
    constexpr bool in_progress() const noexcept { return value_ == EINPROGRESS; }
    // A signal handler ran while the call blocked (EINTR); the call may be made again.
    constexpr bool interrupted() const noexcept { return value_ == EINTR; }
    // Nothing to take yet on a call that must not block (EAGAIN, also spelled EWOULDBLOCK).
    constexpr bool would_block() const noexcept { return value_ == EAGAIN || value_ == EWOULDBLOCK; }
    // The process lacks the right: EPERM for a raw socket without CAP_NET_RAW, EACCES for an ICMP
    // datagram socket outside net.ipv4.ping_group_range.
    constexpr bool no_rights() const noexcept { return value_ == EPERM || value_ == EACCES; }
    // No such open descriptor (EBADF): never opened, or closed.
    constexpr bool bad_handle() const noexcept { return value_ == EBADF; }
    // The peer reset the connection (a RST).
    constexpr bool connection_reset() const noexcept { return value_ == ECONNRESET; }
    // No descriptor left, for the process (EMFILE) or for the whole system (ENFILE).
    constexpr bool out_of_handles() const noexcept { return value_ == EMFILE || value_ == ENFILE; }
    // The kernel had no memory for the call's buffers (ENOBUFS, ENOMEM); a later call may pass.
    constexpr bool out_of_buffers() const noexcept { return value_ == ENOBUFS || value_ == ENOMEM; }

    std::string text() const { return error_text(value_); }

    friend constexpr bool operator==(error_code a, error_code b) noexcept { return a.value_ == b.value_; }
    friend constexpr bool operator!=(error_code a, error_code b) noexcept { return a.value_ != b.value_; }

private:
    int value_ = 0;
};

// A call's answer with its error. value is what the system returned also on failure (-1, the
// invalid handle), so that a caller can pass it on as the system's result.
template<class T>
struct result {
    T value;
    error_code error;

    bool ok() const noexcept { return error.ok(); }
};

namespace detail {
// A handle or byte count, negative on failure, with errno read at once.
template<class T>
inline result<T> checked(T value) noexcept {
    return {value, value < 0 ? error_code::last() : error_code()};
}

// A call that returns 0 or -1.
inline error_code status(int rc) noexcept {
    return rc == 0 ? error_code() : error_code::last();
}
} // namespace detail

// For a bare code, as socket_error::code() gives it: the refusals of a raw or datagram ICMP socket
// to a process without the rights.
inline bool is_permission_error(int code) {
    return error_code(code).no_rights();
}

} // namespace platform
} // namespace vexa

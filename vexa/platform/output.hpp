#pragma once

// The programs' standard output and standard error: writing to them, waiting for room, and a
// descriptor to hold the place of a closed one.

#include "vexa/platform/error.hpp"
#include "vexa/platform/fault.hpp"
#include "vexa/platform/sockets.hpp"

#include <cstddef>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vexa {
namespace platform {

constexpr handle_type standard_output = STDOUT_FILENO;
constexpr handle_type standard_error = STDERR_FILENO;

// The count written; also 0 for a descriptor that took nothing without an error.
inline result<long> write(handle_type fd, const void* buf, std::size_t len) {
    if (const error_code e = detail::injected(call::write); e.failed()) return {-1, e};
    return detail::checked(static_cast<long>(::write(fd, buf, len)));
}

// Whether fd is a terminal, where a line may be rewritten in place.
inline bool is_terminal(handle_type fd) {
    if (detail::injected(call::isatty).failed()) return false;
    return ::isatty(fd) == 1;
}

// Waits up to ms milliseconds (-1: no limit) for fd to take more output (a non-blocking pipe that
// was full): 1 when it does, 0 when the time ran out.
inline result<int> wait_writable(handle_type fd, int ms) {
    return detail::poll_one(fd, POLLOUT, ms);
}

// A descriptor that refuses writes (O_PATH: a bad handle for write, as a closed descriptor is),
// the lowest one free.
inline result<handle_type> open_unwritable() {
    if (const error_code e = detail::injected(call::open); e.failed()) return {invalid_handle, e};
    return detail::checked(::open("/", O_PATH | O_CLOEXEC));
}

// A file for the program to write, made where missing and emptied where not, with the mode the
// user's umask leaves of 0666.
inline result<handle_type> open_for_writing(const char* path) {
    if (const error_code e = detail::injected(call::open); e.failed()) return {invalid_handle, e};
    return detail::checked(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
}

// A file's close can report a write that failed late (NFS, a full disk on some file systems).
inline error_code close_file(handle_type fd) {
    return detail::made_then(call::close, detail::status(::close(fd)));
}

} // namespace platform
} // namespace vexa

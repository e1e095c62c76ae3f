#pragma once

// The exception of a failed socket call: the operation and the system's error code.

#include "vexa/platform.hpp"

#include <stdexcept>
#include <string>

namespace vexa {

// A failed system call: what() is the operation, ": ", and the C library's text.
class socket_error : public std::runtime_error {
public:
    socket_error(const std::string& operation, int code)
            : std::runtime_error(operation), code_(code), text_(compose(operation, code)) {}
    socket_error(const std::string& operation, platform::error_code error)
            : socket_error(operation, error.value()) {}

    int code() const { return code_; }
    // The code, to be asked by name (no_rights(), out_of_handles()).
    platform::error_code error() const noexcept { return platform::error_code(code_); }
    // The operation's name alone ("open", "socket", "connect", "select").
    const char* operation() const noexcept { return std::runtime_error::what(); }
    const char* what() const noexcept override { return text_.what(); }

private:
    static std::string compose(const std::string& operation, int code) {
        std::string text = platform::error_text(code);
        if (text.size() > 1023) text.resize(1023);
        return operation + ": " + text;
    }

    int code_;
    // runtime_error copies without throwing and keeps the text alive with the object.
    std::runtime_error text_;
};

} // namespace vexa

#pragma once

// Unpredictable numbers from the kernel (getrandom), for what another host must not guess.

#include "vexa/platform/error.hpp"
#include "vexa/platform/fault.hpp"

#include <cstddef>
#include <cstdint>
#include <sys/random.h>

namespace vexa {
namespace platform {

// Fills size bytes. getrandom blocks only until the kernel's pool is first initialised, early in
// boot; a signal can cut it short, and then it is asked again for the rest.
inline error_code random_bytes(void* buffer, std::size_t size) {
    if (const error_code e = detail::injected(call::getrandom); e.failed()) return e;
    auto* at = static_cast<unsigned char*>(buffer);
    for (int round = 0; size > 0 && round < 100; ++round) {
        const ssize_t n = ::getrandom(at, size, 0);
        if (n < 0) {
            const error_code e = error_code::last();
            if (e.interrupted()) continue;
            return e;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return size == 0 ? error_code() : error_code::last();
}

} // namespace platform
} // namespace vexa

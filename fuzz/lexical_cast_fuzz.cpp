#include "vexa/text/lexical_cast.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Text to int, double and string; double to text and back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (vexa::lexical_cast<std::string>(text) != text) __builtin_trap();

    // The stream reads decimal only, like strtol with base 10, and fails out of int's range.
    const std::string c_text = text.c_str(); // strtol stops at the first NUL; so does a digit run
    errno = 0;
    char* end = nullptr;
    const long reference = std::strtol(c_text.c_str(), &end, 10);
    const bool reference_ok =
            end != c_text.c_str() && errno == 0 && reference >= INT_MIN && reference <= INT_MAX;
    try {
        const int value = vexa::lexical_cast<int>(text);
        if (!reference_ok || value != reference) __builtin_trap();
    } catch (const vexa::bad_lexical_cast&) {}

    try {
        const double value = vexa::lexical_cast<double>(text);
        // Overflow sets the fail bit, so a value that comes back is finite.
        if (!std::isfinite(value)) __builtin_trap();
    } catch (const vexa::bad_lexical_cast&) {}

    if (size >= sizeof(double)) {
        double d;
        std::memcpy(&d, data, sizeof d);
        const double same = vexa::lexical_cast<double>(d);
        // The bits must come back, NaN payloads and the sign of zero included.
        // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
        if (std::memcmp(&same, &d, sizeof d) != 0) __builtin_trap();
        const std::string written = vexa::lexical_cast<std::string>(d);
        try {
            const double back = vexa::lexical_cast<double>(written);
            // Fixed notation with six decimals: at most half a millionth off.
            if (std::isfinite(d) && std::fabs(back - d) > 5.01e-7 + std::fabs(d) * 1e-15) __builtin_trap();
        } catch (const vexa::bad_lexical_cast&) {
            // "inf" and "nan" are written but not read back.
            if (std::isfinite(d)) __builtin_trap();
        }
    }
    return 0;
}

#include "vexa/text/formatter.hpp"

#include "vexa/text/lexical_cast.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Reads typed arguments out of the bytes after the format.
class reader {
public:
    reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool more() const { return pos_ < size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    template<class T>
    T value() {
        T v{};
        const std::size_t n = size_ - pos_ < sizeof v ? size_ - pos_ : sizeof v;
        std::memcpy(&v, data_ + pos_, n);
        pos_ += n;
        return v;
    }
    std::string text() {
        const std::size_t want = byte();
        const std::size_t n = size_ - pos_ < want ? size_ - pos_ : want;
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return s;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

} // namespace

// The format is the input up to its first NUL; after it each argument is a
// tag byte (int, unsigned, double, string) and the argument's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    const std::size_t format_size = nul == nullptr ? size : static_cast<std::size_t>(nul - data);
    const std::string format(reinterpret_cast<const char*>(data), format_size);
    const std::size_t rest = nul == nullptr ? 0 : size - format_size - 1;
    reader in(data + format_size + (nul == nullptr ? 0 : 1), rest);

    vexa::basic_formatter<char> f(format.c_str());
    // Without an introducer the format is the whole text, whatever follows.
    const bool literal = format.find('%') == std::string::npos;
    if (literal && f.str() != format) __builtin_trap();

    for (int count = 0; count < 64 && in.more(); ++count) {
        const std::string before = f.str();
        try {
            switch (in.byte() % 4) {
            case 0:
                f % in.value<int>();
                break;
            case 1:
                f % in.value<unsigned int>();
                break;
            case 2:
                f % in.value<double>();
                break;
            default:
                f % in.text();
                break;
            }
        } catch (const vexa::bad_lexical_cast&) {
            // A width or precision too large; what was built so far stays.
            if (f.str() != before) __builtin_trap();
        }
        // The text only grows, and keeps what it held.
        if (f.str().compare(0, before.size(), before) != 0) __builtin_trap();
    }
    if (literal && f.str() != format) __builtin_trap();
    return 0;
}

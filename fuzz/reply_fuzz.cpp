#include "pairgap/measure_socket.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// One raw socket for the whole run, never read from; null when raw sockets are refused.
vexa::icmp::measure_socket* measuring_socket() {
    static vexa::icmp::measure_socket* socket = [] {
        try {
            return new vexa::icmp::measure_socket("127.0.0.1");
        } catch (const vexa::socket_error&) {
            return static_cast<vexa::icmp::measure_socket*>(nullptr);
        }
    }();
    return socket;
}

} // namespace

// The first two bytes are the identifier to match, the rest one received datagram.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint16_t identifier = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::size_t length = size - 2;
    // Exactly sized, so any read past the datagram's end hits a redzone.
    std::unique_ptr<unsigned char[]> datagram(new unsigned char[length]);
    std::memcpy(datagram.get(), data + 2, length);
    const unsigned char* d = datagram.get();

    for (bool has_ip_header : {true, false}) {
        std::uint16_t sequence = 0xbeef;
        const bool taken = vexa::icmp::parse_reply(d, length, has_ip_header, identifier, sequence);
        if (!taken) {
            if (sequence != 0xbeef) __builtin_trap();
            continue;
        }
        const std::size_t offset = has_ip_header ? 4u * (d[0] & 0x0fu) : 0;
        // A taken datagram holds a whole ICMP header, after an IPv4 header of at least 20 bytes.
        if ((has_ip_header && offset < 20) || length < offset + 8) __builtin_trap();
        if (d[offset] != 0 || sequence != (d[offset + 6] | d[offset + 7] << 8)) __builtin_trap();
    }

    if (vexa::icmp::measure_socket* s = measuring_socket()) {
        s->reset();
        s->begin_pair(0.0);
        s->record_send(0, 0.0);
        s->record_send(1, 0.001);
        const auto r = s->take(d, length, 1.0);
        std::uint16_t sequence = 0;
        const bool ours = vexa::icmp::parse_reply(d, length, true, 0, sequence);
        using result = vexa::icmp::datagram_result;
        if (!ours && r != result::ignored) __builtin_trap();
        if (ours && sequence <= 1 && (r != result::recorded || s->reply_count != 1)) __builtin_trap();
        if (ours && sequence > 1 && (r != result::unmatched || s->state != s->aborted)) __builtin_trap();
    }
    return 0;
}

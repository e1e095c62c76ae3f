#include "pairgap/echo_error.hpp"
#include "pairgap/echo_message.hpp"
#include "pairgap/pair_trial.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// The first two bytes are the identifier to match, the rest one received datagram, read as a raw
// socket hands it over (IPv4 header first) and as a datagram socket does (ICMP message alone),
// as an echo reply and as an ICMP error about one of our requests; then as an ICMPv6 socket hands
// it over.
namespace {

using result = pairgap::datagram_result;
const std::uint32_t probed = 0x0200c90a; // any address; compared as the four bytes it stores

// Requests 6 and 7 sent, as a pair's are.
void send_requests(pairgap::pair_trial& trial) {
    trial.start_sending();
    trial.begin_pair(0.0);
    trial.record_send(6, 0.0);
    trial.record_send(7, 0.001);
}

struct ipv4_reading {
    bool ours = false;
    std::uint16_t sequence = 0xbeef;
    bool quoted = false;
    pairgap::echo_error error;
};

// What the parsers make of the datagram, checked against its own bytes.
ipv4_reading parse_ipv4(const unsigned char* d, std::size_t length, bool has_ip_header,
                        std::uint16_t identifier) {
    ipv4_reading read;
    const std::uint16_t& sequence = read.sequence;
    read.ours = pairgap::parse_reply(d, length, has_ip_header, identifier, read.sequence);
    if (!read.ours) {
        if (sequence != 0xbeef) __builtin_trap();
    } else {
        const std::size_t offset = has_ip_header ? 4u * (d[0] & 0x0fu) : 0;
        // A taken datagram holds a whole ICMP header, after an IPv4 header of at least 20 bytes.
        if ((has_ip_header && offset < 20) || length < offset + 8) __builtin_trap();
        if (d[offset] != 0 || sequence != (d[offset + 6] | d[offset + 7] << 8)) __builtin_trap();
    }
    // An ICMP error is taken only from the raw socket, only when it quotes one of our requests.
    read.quoted = pairgap::parse_error(d, length, probed, identifier, read.error);
    if (read.quoted && !pairgap::is_error_type(read.error.type)) __builtin_trap();
    return read;
}

void match_ipv4(const unsigned char* d, std::size_t length, bool has_ip_header, std::uint16_t identifier) {
    const ipv4_reading read = parse_ipv4(d, length, has_ip_header, identifier);
    const bool ours = read.ours;
    const std::uint16_t sequence = read.sequence;
    const bool quoted = read.quoted;
    const pairgap::echo_error& error = read.error;
    // The matching against a pair of requests 6 and 7 of the reply's own length (64 bytes
    // where there is none): a reply of ours from the probed address is the reply of its entry
    // when it is their echo, is counted by what is wrong with it when it is not, and is left
    // alone without an entry; an error that quotes one of them as sent aborts the trial; nothing
    // else changes the table or the state.
    const std::size_t offset = ours && has_ip_header ? std::size_t{4} * (d[0] & 0x0fu) : 0;
    const std::size_t message_length = ours ? length - offset : 64;
    const bool echo = ours && pairgap::check_echo(d + offset, message_length, message_length, true) ==
                                      pairgap::echo_fault::none;
    const bool as_sent =
            quoted && error.quoted_source == error.sent_to && error.quoted_data_intact &&
            error.quoted_checksum == pairgap::request_checksum(message_length, error.sequence, identifier);
    pairgap::pair_trial trial;
    pairgap::run_identity id;
    id.has_ip_header = has_ip_header;
    id.identifier = identifier;
    id.probed = probed;
    id.message_length = message_length;
    trial.identify(id);
    send_requests(trial);
    if (trial.match(d, length, probed, -1.0) != result::ignored) __builtin_trap();
    if (trial.match(d, length, probed + 1, 1.0) != result::ignored && !(has_ip_header && quoted))
        __builtin_trap();
    if (trial.replies_in() != 0) __builtin_trap();
    trial.reset();
    send_requests(trial);
    // The counts are the run's, kept across reset(): only this match's part is looked at.
    const long before = trial.ignored().total();
    const result r = trial.match(d, length, probed, 1.0);
    const bool for_entry = ours && (sequence == 6 || sequence == 7);
    const bool mine = for_entry && echo;
    const bool about_entry = has_ip_header && !ours && quoted && (error.sequence == 6 || error.sequence == 7);
    const bool about_mine = about_entry && as_sent;
    if (mine &&
        (r != result::recorded || trial.replies_in() != 1 || trial.times().at(sequence).received != 1.0))
        __builtin_trap();
    if (about_mine && (r != result::error || trial.state() != trial.aborted)) __builtin_trap();
    if (!mine && !about_mine && (r != result::ignored || trial.replies_in() != 0)) __builtin_trap();
    // What is about an entry and was not taken is counted, once; nothing else is.
    const long counted = ((for_entry && !echo) || (about_entry && !as_sent)) ? 1 : 0;
    if (trial.ignored().total() - before != counted) __builtin_trap();
    if (r != result::error && trial.state() != pairgap::pair_trial::sending) __builtin_trap();
    if (trial.times().size() != 2) __builtin_trap();
}

// The same datagram as an ICMPv6 socket hands it over: the ICMPv6 message alone, an echo reply
// (129) or an ICMPv6 error quoting a request's IPv6 header and its message.
void match_ipv6(const unsigned char* d, std::size_t length, std::uint16_t identifier) {
    std::uint16_t sequence = 0xbeef;
    const bool ours = pairgap::parse_reply6(d, length, identifier, sequence);
    if (!ours && sequence != 0xbeef) __builtin_trap();
    if (ours && (length < 8 || d[0] != 129 || sequence != (d[6] | d[7] << 8))) __builtin_trap();
    pairgap::ipv6_address probed{};
    probed[0] = 0xfd;
    probed[15] = 2;
    pairgap::echo_error error;
    const bool quoted = pairgap::parse_error6(d, length, probed.data(), identifier, error);
    if (quoted && (!pairgap::is_error_type6(error.type) || length < 8 + 40 + 8)) __builtin_trap();

    pairgap::pair_trial trial;
    pairgap::run_identity id;
    id.has_ip_header = false;
    id.icmpv6 = true;
    id.identifier = identifier;
    id.probed6 = probed;
    id.message_length = ours ? length : 64;
    trial.identify(id);
    send_requests(trial);
    pairgap::ipv6_address other = probed;
    other[15] = 3;
    if (trial.match(d, length, other, 1.0) != result::ignored && !quoted) __builtin_trap();
    if (trial.replies_in() != 0) __builtin_trap();
    trial.reset();
    send_requests(trial);
    const result r = trial.match(d, length, probed, 1.0);
    // No checksum to verify on a reply over ICMPv6 (the kernel did); an error counts only when
    // its quote is the request as sent: its data, and the checksum summed over the quoted
    // source and the probed address.
    const bool mine = ours && (sequence == 6 || sequence == 7) &&
                      pairgap::check_echo(d, length, length, false) == pairgap::echo_fault::none;
    const bool as_sent =
            quoted && error.quoted_data_intact &&
            error.quoted_checksum == pairgap::request_checksum6(id.message_length, error.sequence, identifier,
                                                                error.quoted_source6.data(), probed.data());
    const bool about_mine = !ours && as_sent && (error.sequence == 6 || error.sequence == 7);
    if (mine && (r != result::recorded || trial.times().at(sequence).received != 1.0)) __builtin_trap();
    if (about_mine && (r != result::error || trial.state() != trial.aborted)) __builtin_trap();
    if (!mine && !about_mine && r != result::ignored) __builtin_trap();
    if (trial.times().size() != 2) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint16_t identifier = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::size_t length = size - 2;
    // Exactly sized, so any read past the datagram's end hits a redzone.
    std::unique_ptr<unsigned char[]> datagram(new unsigned char[length]);
    std::memcpy(datagram.get(), data + 2, length);
    for (bool has_ip_header : {true, false}) match_ipv4(datagram.get(), length, has_ip_header, identifier);
    match_ipv6(datagram.get(), length, identifier);
    return 0;
}

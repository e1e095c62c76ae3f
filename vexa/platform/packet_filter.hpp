#pragma once

// The kernel's classic packet filter (BPF) on a socket: a short program run on every datagram
// before it is queued, which keeps what the program accepts. What the socket must never see then
// costs no room in its receive buffer. The steps are named here; what a program checks is the
// caller's.

#include "vexa/platform/error.hpp"
#include "vexa/platform/fault.hpp"
#include "vexa/platform/sockets.hpp"

#include <cstdint>
#include <linux/filter.h>
#include <sys/socket.h>
#include <vector>

namespace vexa {
namespace platform {

// One step, laid out as the kernel's sock_filter.
struct filter_step {
    std::uint16_t code;
    std::uint8_t jump_true;
    std::uint8_t jump_false;
    std::uint32_t k;
};

// Loads read big-endian (network order) at an offset from the start of what the socket gets: the
// IPv4 header on a raw IPv4 socket, the ICMPv6 message on a raw ICMPv6 one. A load past the end
// rejects the datagram. Jumps skip that many steps after their own.
namespace filter {
constexpr filter_step byte_at(std::uint32_t k) {
    return {BPF_LD | BPF_B | BPF_ABS, 0, 0, k};
}
constexpr filter_step half_at(std::uint32_t k) {
    return {BPF_LD | BPF_H | BPF_ABS, 0, 0, k};
}
// At X + k.
constexpr filter_step byte_at_x(std::uint32_t k) {
    return {BPF_LD | BPF_B | BPF_IND, 0, 0, k};
}
constexpr filter_step half_at_x(std::uint32_t k) {
    return {BPF_LD | BPF_H | BPF_IND, 0, 0, k};
}
// X = 4 * (the low 4 bits of the byte at k): an IPv4 header's length.
constexpr filter_step x_header_length_at(std::uint32_t k) {
    return {BPF_LDX | BPF_B | BPF_MSH, 0, 0, k};
}
constexpr filter_step and_value(std::uint32_t k) {
    return {BPF_ALU | BPF_AND | BPF_K, 0, 0, k};
}
constexpr filter_step shift_left(std::uint32_t k) {
    return {BPF_ALU | BPF_LSH | BPF_K, 0, 0, k};
}
constexpr filter_step add_x() {
    return {BPF_ALU | BPF_ADD | BPF_X, 0, 0, 0};
}
constexpr filter_step x_from_a() {
    return {BPF_MISC | BPF_TAX, 0, 0, 0};
}
constexpr filter_step jump_if_equal(std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
    return {BPF_JMP | BPF_JEQ | BPF_K, if_true, if_false, k};
}
constexpr filter_step jump_if_greater(std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
    return {BPF_JMP | BPF_JGT | BPF_K, if_true, if_false, k};
}
// Keeps the whole datagram.
constexpr filter_step accept() {
    return {BPF_RET | BPF_K, 0, 0, 0xffffffffu};
}
constexpr filter_step reject() {
    return {BPF_RET | BPF_K, 0, 0, 0};
}
} // namespace filter

// SO_ATTACH_FILTER: the kernel checks the program (bounded, jumps forward only) and refuses one
// it cannot run with EINVAL.
inline error_code attach_filter(handle_type s, const std::vector<filter_step>& program) {
    if (const error_code e = detail::injected(call::setsockopt); e.failed()) return e;
    static_assert(sizeof(filter_step) == sizeof(sock_filter), "one step is one sock_filter");
    std::vector<sock_filter> steps(program.size());
    for (std::size_t i = 0; i < program.size(); ++i)
        steps[i] = sock_filter{program[i].code, program[i].jump_true, program[i].jump_false, program[i].k};
    sock_fprog prog{};
    prog.len = static_cast<unsigned short>(steps.size());
    prog.filter = steps.data();
    return detail::status(::setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog));
}

} // namespace platform
} // namespace vexa

#pragma once

// The library's only door to the operating system (Linux, glibc). One thin
// function per system call; errno is read right after the call that failed.

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace platform {

using socket_type = int;
constexpr socket_type invalid_socket = -1;
constexpr int socket_failure = -1;

inline int last_error() {
    return errno;
}

// Lets a caller keep the failing call's code across work that may touch errno.
inline void set_last_error(int code) {
    errno = code;
}

inline socket_type open_socket(int family, int type, int protocol) {
    // SOCK_CLOEXEC: a handle must not leak into a program we might exec.
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

inline int close_socket(socket_type s) {
    // Linux releases the descriptor even when close() reports EINTR; never retry.
    return ::close(s);
}

inline int connect(socket_type s, const sockaddr_in& to) {
    return ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A blocking connect() cut short by a signal (EINTR) goes on in the kernel;
// wait until the socket is writable and take the outcome from SO_ERROR.
// Returns 0 once connected, else the error code.
inline int finish_interrupted_connect(socket_type s) {
    for (int round = 0; round < 1000000; ++round) {
        pollfd p{};
        p.fd = s;
        p.events = POLLOUT;
        const int rc = ::poll(&p, 1, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return errno;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }
    return EINTR;
}

// A connect() given up after ms milliseconds: the socket is made non-blocking for the handshake
// and blocking again after it. 0 once connected, else the error code, ETIMEDOUT when the time ran
// out (what the kernel itself reports once its SYN retries are spent).
inline int connect_within(socket_type s, const sockaddr_in& to, int ms) {
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    int err = 0;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) err = errno;
    if (err == EINPROGRESS) {
        timespec begin{};
        ::clock_gettime(CLOCK_MONOTONIC, &begin);
        err = ETIMEDOUT;
        // A signal cuts poll short; wait on for what is left of the limit.
        for (int round = 0; round < 1000000; ++round) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const long spent = static_cast<long>(now.tv_sec - begin.tv_sec) * 1000L +
                               (now.tv_nsec - begin.tv_nsec) / 1000000L;
            if (spent >= ms) break;
            pollfd p{};
            p.fd = s;
            p.events = POLLOUT;
            const int rc = ::poll(&p, 1, static_cast<int>(ms - spent));
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) {
                err = errno;
                break;
            }
            if (rc == 0) break;
            socklen_t len = sizeof err;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            break;
        }
    }
    if (::fcntl(s, F_SETFL, flags) != 0 && err == 0) err = errno;
    return err;
}

inline int bind(socket_type s, const sockaddr_in& at) {
    return ::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at);
}

inline int listen(socket_type s, int backlog) {
    return ::listen(s, backlog);
}

inline socket_type accept(socket_type s) {
    return ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
}

inline bool local_address(socket_type s, sockaddr_in& at) {
    socklen_t len = sizeof at;
    return ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &len) == 0;
}

inline int shutdown(socket_type s, int how) {
    return ::shutdown(s, how);
}

inline bool set_option(socket_type s, int level, int name, int value) {
    return ::setsockopt(s, level, name, &value, sizeof value) == 0;
}

// MSG_NOSIGNAL: a peer that reset the connection gets EPIPE back instead of
// a SIGPIPE that would end the process. Harmless on datagram and raw sockets.
inline long send(socket_type s, const void* buf, std::size_t len, int flags) {
    return static_cast<long>(::send(s, buf, len, flags | MSG_NOSIGNAL));
}

// On a TCP socket MSG_TRUNC drops the bytes without copying them; the buffer
// may then be null and the result is the count discarded.
constexpr int recv_discard = MSG_TRUNC;

inline long recv(socket_type s, void* buf, std::size_t len, int flags) {
    return static_cast<long>(::recv(s, buf, len, flags));
}

// MSG_PEEK: a receive that copies what is queued and leaves it queued.
constexpr int recv_peek = MSG_PEEK;

inline long sendto(socket_type s, const void* buf, std::size_t len, int flags, const sockaddr_in& to) {
    return static_cast<long>(
            ::sendto(s, buf, len, flags | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to));
}

inline long recvfrom(socket_type s, void* buf, std::size_t len, int flags, sockaddr_in& from) {
    socklen_t fromlen = sizeof from;
    return static_cast<long>(::recvfrom(s, buf, len, flags, reinterpret_cast<sockaddr*>(&from), &fromlen));
}

// Kernel receive stamps (CLOCK_REALTIME) in a SCM_TIMESTAMPNS control message.
inline bool enable_receive_timestamps(socket_type s) {
    return set_option(s, SOL_SOCKET, SO_TIMESTAMPNS, 1);
}

inline long recvfrom_stamped(socket_type s, void* buf, std::size_t len, sockaddr_in& from, timespec& stamp,
                             bool& stamped) {
    stamped = false;
    iovec iov{};
    iov.iov_base = buf;
    iov.iov_len = len;
    // Room for the stamp plus slack for any other control message the kernel adds.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 64];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(s, &msg, 0);
    if (n < 0) return static_cast<long>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            stamped = true;
        }
    }
    return static_cast<long>(n);
}

// ICMP_FILTER from <linux/icmp.h>, whose struct icmphdr clashes with the one in
// <netinet/ip_icmp.h>; the option lives at level SOL_RAW and takes a 32-bit mask.
constexpr int icmp_filter_option = 1;

// Bit N set in pass_types_mask lets ICMP type N through. The kernel's mask is
// the other way round: a set bit blocks that type.
inline bool set_icmp_filter(socket_type s, std::uint32_t pass_types_mask) {
    const std::uint32_t block = ~pass_types_mask;
    return ::setsockopt(s, SOL_RAW, icmp_filter_option, &block, sizeof block) == 0;
}

inline bool monotonic_now(timespec& t) {
    return ::clock_gettime(CLOCK_MONOTONIC, &t) == 0;
}

inline timespec monotonic_now() {
    timespec t{};
    monotonic_now(t);
    return t;
}

inline bool realtime_now(timespec& t) {
    return ::clock_gettime(CLOCK_REALTIME, &t) == 0;
}

inline timespec realtime_now() {
    timespec t{};
    realtime_now(t);
    return t;
}

// A signal handler cuts nanosleep short with EINTR; sleep on for what remains.
inline void sleep_ms(unsigned long ms) {
    timespec want{};
    want.tv_sec = static_cast<time_t>(ms / 1000);
    want.tv_nsec = static_cast<long>((ms % 1000) * 1000000UL);
    timespec left{};
    for (int round = 0; round < 1000000; ++round) {
        if (::nanosleep(&want, &left) == 0) return;
        if (errno != EINTR) return;
        want = left;
    }
}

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

inline std::string error_text(int code) {
    char buf[1024];
    buf[0] = '\0';
    const char* text = detail::strerror_result(::strerror_r(code, buf, sizeof buf), buf);
    if (text == nullptr) return "Unknown error " + std::to_string(code);
    return std::string(text);
}

// Standard output and standard error.
constexpr int standard_output = STDOUT_FILENO;
constexpr int standard_error = STDERR_FILENO;

// write(): the count written, or -1 with errno set.
inline long write(int fd, const void* buf, std::size_t len) {
    return static_cast<long>(::write(fd, buf, len));
}

// Waits up to ms milliseconds (-1: no limit) for fd to take more output (a non-blocking pipe that
// was full). 1: it does, 0: time out, -1: failure.
inline int wait_writable(int fd, int ms) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLOUT;
    return ::poll(&p, 1, ms);
}

// A program started with descriptor 0, 1 or 2 closed would get it for its first socket, and its
// lines would go to the peer. Each closed one is taken by a descriptor that refuses writes
// (O_PATH: EBADF, as a closed descriptor gives), so that writing to it fails as it should.
inline void hold_standard_handles() {
    for (int round = 0; round < 4; ++round) {
        const int fd = ::open("/", O_PATH | O_CLOEXEC);
        if (fd < 0) return;
        if (fd > STDERR_FILENO) {
            ::close(fd);
            return;
        }
    }
}

// What write() reports for an output that took nothing without an error: no room, as far as we
// can tell.
constexpr int no_space_error = ENOSPC;

// inet_addr's answer for a text that is no address; also the limited broadcast address.
constexpr std::uint32_t address_none = INADDR_NONE;

inline std::uint32_t inet_addr(const char* text) {
    return ::inet_addr(text);
}

inline std::string inet_ntoa(std::uint32_t network_order) {
    in_addr a{};
    a.s_addr = network_order;
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return std::string();
    return std::string(buf);
}

inline std::uint16_t host_to_net16(std::uint16_t v) {
    return htons(v);
}
inline std::uint16_t net_to_host16(std::uint16_t v) {
    return ntohs(v);
}
inline std::uint32_t host_to_net32(std::uint32_t v) {
    return htonl(v);
}
inline std::uint32_t net_to_host32(std::uint32_t v) {
    return ntohl(v);
}

// What a host look-up gives, copied out of the resolver's buffer.
struct host_entry {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<std::uint32_t> addresses; // network byte order
    int length = 0;                       // bytes per address (4 for IPv4)
};

namespace detail {
inline void copy_host(const hostent& h, host_entry& out) {
    out = host_entry();
    if (h.h_name != nullptr) out.name = h.h_name;
    for (char** a = h.h_aliases; a != nullptr && *a != nullptr; ++a) out.aliases.emplace_back(*a);
    out.length = h.h_length;
    if (h.h_addrtype == AF_INET && h.h_length == static_cast<int>(sizeof(std::uint32_t))) {
        for (char** a = h.h_addr_list; a != nullptr && *a != nullptr; ++a) {
            std::uint32_t v;
            std::memcpy(&v, *a, sizeof v);
            out.addresses.push_back(v);
        }
    }
}

// glibc's reentrant look-ups report ERANGE when the buffer is too small.
template<class Call>
inline bool lookup_with_growing_buffer(Call call, host_entry& out) {
    std::vector<char> buf(1024);
    for (int round = 0; round < 12; ++round) {
        hostent h{};
        hostent* result = nullptr;
        int herr = 0;
        const int rc = call(&h, buf.data(), buf.size(), &result, &herr);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr) return false;
        copy_host(*result, out);
        return true;
    }
    return false;
}
} // namespace detail

inline bool lookup_name(const char* name, host_entry& out) {
    return detail::lookup_with_growing_buffer(
            [name](hostent* h, char* buf, std::size_t len, hostent** result, int* herr) {
                return ::gethostbyname_r(name, h, buf, len, result, herr);
            },
            out);
}

inline bool lookup_address(std::uint32_t network_order, host_entry& out) {
    in_addr a{};
    a.s_addr = network_order;
    return detail::lookup_with_growing_buffer(
            [&a](hostent* h, char* buf, std::size_t len, hostent** result, int* herr) {
                return ::gethostbyaddr_r(&a, sizeof a, AF_INET, h, buf, len, result, herr);
            },
            out);
}

// select() indexes a fixed bit array: a descriptor >= FD_SETSIZE written into
// an fd_set corrupts the stack, so such descriptors are refused here.
constexpr int fd_setsize = FD_SETSIZE;

inline bool fd_settable(socket_type s) {
    return s >= 0 && s < fd_setsize;
}

inline void fd_clear_all(fd_set& set) {
    FD_ZERO(&set);
}

inline bool fd_add(socket_type s, fd_set& set) {
    if (!fd_settable(s)) return false;
    FD_SET(s, &set);
    return true;
}

inline bool fd_is_set(socket_type s, const fd_set& set) {
    return fd_settable(s) && FD_ISSET(s, &set);
}

// nfds is the highest descriptor in the set plus one.
inline int select_read(int nfds, fd_set* read, timeval* timeout) {
    return ::select(nfds, read, nullptr, nullptr, timeout);
}

inline long process_id() {
    return static_cast<long>(::getpid());
}

inline unsigned long effective_group() {
    return static_cast<unsigned long>(::getegid());
}

// Rights held no longer than needed: a program that was granted more than its real user has (a
// file capability, set-user-id or set-group-id, or root itself) gives it all up once it has what
// needed it. Through the raw system calls, so that the library needs no libcap.

// For good: back to the real group and user (all three ids of each; the group first, while the
// user may still be root), then the effective, permitted and inheritable capability sets emptied
// (the ambient set empties with them) and read back. 0, or the error code of the call that failed.
inline int drop_rights() {
    gid_t rgid = 0, egid = 0, sgid = 0;
    uid_t ruid = 0, euid = 0, suid = 0;
    if (::getresgid(&rgid, &egid, &sgid) != 0 || ::getresuid(&ruid, &euid, &suid) != 0) return errno;
    if ((egid != rgid || sgid != rgid) && ::setresgid(rgid, rgid, rgid) != 0) return errno;
    if ((euid != ruid || suid != ruid) && ::setresuid(ruid, ruid, ruid) != 0) return errno;
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, sets) != 0) return errno;
    if (::syscall(SYS_capget, &header, sets) != 0) return errno;
    for (const auto& set : sets) {
        if ((set.effective | set.permitted | set.inheritable) != 0) return EPERM;
    }
    return 0;
}

// The running program's file, as the kernel knows it; empty where it cannot be read.
inline std::string executable_path() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
}

// ICMP through a datagram socket: Linux's unprivileged echo socket, open to the groups in
// net.ipv4.ping_group_range. Its datagrams carry no IPv4 header, and the kernel writes the
// socket's local port into each request as the identifier (and fixes the checksum).
constexpr int socket_type_datagram = SOCK_DGRAM;
constexpr int socket_type_raw = SOCK_RAW;

// The codes by which socket() refuses a raw socket to a process without CAP_NET_RAW.
inline bool is_permission_error(int code) {
    return code == EPERM || code == EACCES;
}

// Signals: a stop request by the user (Ctrl-C, kill).
constexpr int signal_interrupt = SIGINT;
constexpr int signal_terminate = SIGTERM;

using signal_flag = volatile sig_atomic_t;

// No SA_RESTART: a blocking call cut short by the signal returns EINTR, so that the caller can
// look at what the handler recorded.
inline bool catch_signal(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return ::sigaction(sig, &action, nullptr) == 0;
}

// A pipe whose ends never block and do not survive an exec; false when none can be made.
inline bool open_wakeup_pipe(int (&ends)[2]) {
    return ::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0;
}

// Async-signal-safe: one byte into a non-blocking pipe. A full pipe is readable already, so a
// byte that does not fit is not missed. errno is kept for the code the signal interrupted.
inline void signal_safe_write_byte(int fd) {
    const int saved = errno;
    const char byte = 1;
    const ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
    errno = saved;
}

// Empties a non-blocking pipe; bounded, since a writer might keep filling it.
inline void drain_pipe(int fd) {
    char buf[256];
    for (int round = 0; round < 1024 && ::read(fd, buf, sizeof buf) > 0; ++round) {}
}

// Waits up to ms milliseconds for fd to become readable (-1: no limit). 1: readable, 0: time
// out, -1: failure (EINTR included, with errno set).
inline int wait_readable(int fd, int ms) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    return ::poll(&p, 1, ms);
}

// Batched TCP receives (ratefetch): wake up once per large amount, not per segment.

// A receive that returns at once: what is queued, or -1 with EAGAIN when nothing is.
constexpr int recv_nowait = MSG_DONTWAIT;

// A signal handler ran while the call blocked; the call may be made again.
inline bool interrupted(int code) {
    return code == EINTR;
}

// The peer reset the connection (a RST).
inline bool connection_reset(int code) {
    return code == ECONNRESET;
}

inline bool would_block(int code) {
    return code == EAGAIN || code == EWOULDBLOCK;
}

// SO_RCVLOWAT: select() reports a TCP socket readable once this many bytes are queued, or at
// the connection's end or an error, or when the receive window is nearly closed. Linux caps the
// mark at half the largest receive buffer (tcp_rmem) and grows the buffer to hold it.
inline bool set_receive_low_mark(socket_type s, int bytes) {
    return set_option(s, SOL_SOCKET, SO_RCVLOWAT, bytes);
}

// SO_OOBINLINE: TCP urgent data stays in the stream. Without it the kernel takes the urgent
// byte out, and a plain receive skips it: a counter of the stream would miss it.
inline bool set_urgent_inline(socket_type s) {
    return set_option(s, SOL_SOCKET, SO_OOBINLINE, 1);
}

} // namespace platform
} // namespace vexa

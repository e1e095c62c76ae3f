#pragma once

#include "vexa/platform.hpp"
#include "vexa/sockaddress.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vexa {

// A failed system call: what() is the operation, ": ", and the C library's text.
class socket_error : public std::runtime_error {
public:
    socket_error(const std::string& operation, int code)
            : std::runtime_error(operation), code_(code), text_(compose(operation, code)) {}

    int code() const { return code_; }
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

// The socket library needs no start-up on Linux; the step stays so that
// programs keep one shape. Runs once, during static initialisation.
struct socket_startup {
    socket_startup() noexcept {}
};

namespace detail {
inline const socket_startup startup_step{};
}

template<int Type, int Family, int Protocol>
class basic_rawsocket {
public:
    using handle_type = platform::socket_type;

    // Owned by every copy of one socket; the last owner closes the handle, then deletes it.
    class shared_counter {
    public:
        explicit shared_counter(handle_type h) : handle(h) {}
        virtual ~shared_counter() = default;
        shared_counter(const shared_counter&) = delete;
        shared_counter& operator=(const shared_counter&) = delete;

        handle_type handle;
        int count = 1;
    };

    basic_rawsocket() = default;
    basic_rawsocket(const basic_rawsocket& other) { share(other.counter_); }
    basic_rawsocket& operator=(const basic_rawsocket& other) {
        if (this != &other) {
            shared_counter* c = other.counter_;
            // Take the new share before dropping ours: other may live inside what we release.
            if (c != nullptr) ++c->count;
            release();
            counter_ = c;
        }
        return *this;
    }
    virtual ~basic_rawsocket() { release(); }

    // A fresh handle of our own; copies that shared the old one keep it.
    virtual handle_type open() {
        release();
        const handle_type h = platform::open_socket(Family, Type, Protocol);
        const int err = platform::last_error();
        counter_ = new shared_counter(h);
        // Keep socket()'s errno for the caller's socket_error.
        platform::set_last_error(err);
        return h;
    }

    // Closes the handle for every copy; the counter stays with its owners.
    virtual void close() {
        if (counter_ == nullptr) return;
        if (counter_->handle != platform::invalid_socket) platform::close_socket(counter_->handle);
        counter_->handle = platform::invalid_socket;
    }

    handle_type handle() const { return counter_ == nullptr ? platform::invalid_socket : counter_->handle; }

protected:
    bool has_counter() const { return counter_ != nullptr; }

    // Takes ownership of a handle made elsewhere (accept, dup), in place of our share.
    void adopt(handle_type h) {
        release();
        counter_ = new shared_counter(h);
    }

private:
    void share(shared_counter* c) {
        counter_ = c;
        if (c != nullptr) ++c->count;
    }

    void release() noexcept {
        shared_counter* c = counter_;
        counter_ = nullptr;
        if (c != nullptr && --c->count == 0) dispose(c);
    }

    // Out of line: inlined into a chain of copies' destructors, g++ 12 cannot
    // follow the count and reports -Wuse-after-free on the later ones.
    [[gnu::noinline]] static void dispose(shared_counter* c) noexcept {
        if (c->handle != platform::invalid_socket) platform::close_socket(c->handle);
        delete c;
    }

    shared_counter* counter_ = nullptr;
};

namespace icmp {

constexpr int socket_type_raw = 3;
constexpr int protocol_icmp = 1;

// Which ICMP socket open() makes. The datagram socket needs no rights beyond a group in
// net.ipv4.ping_group_range; it sends only echo requests, delivers only the replies to them,
// without their IPv4 header, and the kernel sets the requests' identifier.
enum class open_mode {
    raw,            // the raw socket, or socket_error "open"
    datagram,       // the datagram socket, or socket_error "open"
    raw_or_datagram // the raw socket; where it is refused for lack of rights, the datagram one
};

template<int Family>
class basic_socket : public basic_rawsocket<socket_type_raw, Family, protocol_icmp> {
    using base = basic_rawsocket<socket_type_raw, Family, protocol_icmp>;

public:
    using address_type = basic_sockaddress<Family, protocol_icmp>;
    using typename base::handle_type;

    explicit basic_socket(const std::string& host, open_mode mode = open_mode::raw) {
        open(host.c_str(), mode);
    }

    using base::open;

    // Closes the old handle for all sharers, sets the destination, then makes a new handle. A
    // failed fallback keeps the raw socket's code: that is the refusal the user must act on.
    void open(const char* host, open_mode mode = open_mode::raw) {
        if (this->has_counter()) this->close();
        to_.assign(host, 0);
        datagram_ = false;
        identifier_ = 0;
        if (mode != open_mode::datagram) {
            if (this->open() != platform::invalid_socket) return;
            const int err = platform::last_error();
            if (mode == open_mode::raw || !platform::is_permission_error(err))
                throw socket_error("open", err);
            if (!open_datagram()) throw socket_error("open", err);
            return;
        }
        if (!open_datagram()) throw socket_error("open", platform::last_error());
    }

    // Whether the handle is the datagram ICMP socket (see open_mode).
    bool datagram() const { return datagram_; }

    // The identifier the kernel writes into the requests of a datagram socket, and that its
    // replies carry: the socket's local port. 0 for a raw socket, which sends what it is given.
    std::uint16_t identifier() const { return identifier_; }

    long send(const void* buf, std::size_t len) {
        return platform::sendto(this->handle(), buf, len, 0, to_.record());
    }

    // The buffer is zeroed first, so a failed or empty read leaves it all zero.
    long recv(void* buf, std::size_t size) {
        if (buf != nullptr && size > 0) std::memset(buf, 0, size);
        sockaddr_in source{};
        const long n = platform::recvfrom(this->handle(), buf, size, 0, source);
        if (n > 0) from_.record() = source;
        return n;
    }

    const address_type& from() const { return from_; }
    const address_type& to() const { return to_; }

protected:
    address_type from_;
    address_type to_;

private:
    // Bound at once, so that the kernel picks the identifier now and getsockname tells it; an
    // unbound socket would get one only with its first send. False with errno set on failure.
    bool open_datagram() {
        const handle_type h = platform::open_socket(Family, platform::socket_type_datagram, protocol_icmp);
        if (h == platform::invalid_socket) return false;
        this->adopt(h);
        sockaddr_in any{};
        any.sin_family = static_cast<sa_family_t>(Family);
        sockaddr_in bound{};
        if (platform::bind(h, any) != 0 || !platform::local_address(h, bound)) {
            const int err = platform::last_error();
            this->close();
            platform::set_last_error(err);
            return false;
        }
        datagram_ = true;
        identifier_ = platform::net_to_host16(bound.sin_port);
        return true;
    }

    bool datagram_ = false;
    std::uint16_t identifier_ = 0;
};

} // namespace icmp

namespace tcp {

constexpr int socket_type_stream = 1;
constexpr int protocol_default = 0;
constexpr int protocol_tcp = 6;

// Selects the constructor that leaves the connecting to connect().
struct defer_connect_t {};
constexpr defer_connect_t defer_connect{};

template<int Family>
class basic_socket : public basic_rawsocket<socket_type_stream, Family, protocol_default> {
    using base = basic_rawsocket<socket_type_stream, Family, protocol_default>;

public:
    using address_type = basic_sockaddress<Family, protocol_tcp>;
    using typename base::handle_type;

    // sockaddress_error leaves before any handle exists; socket_error after the
    // base has released what open() made.
    basic_socket(const std::string& host, int port) {
        address_.assign(host.c_str(), port);
        connect();
    }

    // The address only: connect() makes the connection, for a caller that times or bounds it.
    basic_socket(const std::string& host, int port, defer_connect_t) { address_.assign(host.c_str(), port); }

    // limit_seconds above 0 gives up after that long with socket_error("connect", ETIMEDOUT); else
    // the system tries as long as it does (about two minutes where no SYN is answered).
    void connect(double limit_seconds = 0) {
        if (connected_) return;
        // A closed socket keeps its counter and so is not reopened here: connect
        // then fails on the invalid handle with EBADF.
        if (!this->has_counter()) {
            if (this->open() == platform::invalid_socket)
                throw socket_error("socket", platform::last_error());
        }
        if (limit_seconds > 0) {
            // Whole milliseconds, rounded up; a limit beyond poll's int is none.
            const double ms = limit_seconds * 1000.0;
            if (ms < 2147483647.0) {
                const int err =
                        platform::connect_within(this->handle(), address_.record(),
                                                 static_cast<int>(ms) + (ms > static_cast<int>(ms) ? 1 : 0));
                if (err != 0) throw socket_error("connect", err);
                connected_ = true;
                return;
            }
        }
        if (platform::connect(this->handle(), address_.record()) != 0) {
            int err = platform::last_error();
            if (err == EINTR) err = platform::finish_interrupted_connect(this->handle());
            if (err != 0) throw socket_error("connect", err);
        }
        connected_ = true;
    }

    bool connected() const { return connected_; }

    void close() override {
        base::close();
        connected_ = false;
    }

    virtual long send(const std::string& text) { return send(text.data(), text.size()); }

    // MSG_NOSIGNAL is added below: a reset peer gives -1/EPIPE, not SIGPIPE.
    virtual long send(const void* buf, std::size_t len) {
        return platform::send(this->handle(), buf, len, 0);
    }

    virtual long recv(void* buf, std::size_t size) { return platform::recv(this->handle(), buf, size, 0); }

    const address_type& address() const { return address_; }

private:
    address_type address_;
    bool connected_ = false;
};

} // namespace tcp

} // namespace vexa

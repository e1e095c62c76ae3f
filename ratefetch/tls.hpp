#pragma once

// TLS for https:// URLs, through OpenSSL (Debian's libssl3). The library is loaded at the first
// https:// URL, so that a plain http:// run neither maps it nor pays for it in memory or start-up:
// only its types and constants come from the headers, and every call goes through a table bound
// when it is loaded. Nothing links against it.

#include "vexa/net/clock.hpp"
#include "vexa/net/socket_error.hpp"
#include "vexa/net/stop.hpp"
#include "vexa/platform.hpp"

#include <cstddef>
#include <cstring>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <string>

namespace ratefetch {

// What failed in setting TLS up, as curl's statuses tell them apart.
enum class tls_failure {
    library,     // libssl could not be loaded
    certificate, // the server's certificate did not verify (curl 60)
    ca_file,     // --cacert could not be read (curl 77)
    handshake,   // the handshake failed otherwise (curl 35)
};

class tls_error : public std::runtime_error {
public:
    tls_error(tls_failure kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    tls_failure kind() const { return kind_; }

private:
    tls_failure kind_;
};

struct tls_options {
    std::string host;      // as the URL names it: the name verified and sent (SNI), or an address
    bool numeric = false;  // host is an IP address: verified as one, and no SNI (RFC 6066)
    std::string ca_file;   // --cacert; empty: the system's store
    bool insecure = false; // -k: no verification at all
};

namespace detail {

// The calls made, bound once from libssl.so.3 and, through it, libcrypto.so.3.
struct openssl_calls {
    decltype(&::OPENSSL_init_ssl) init_ssl = nullptr;
    decltype(&::TLS_client_method) client_method = nullptr;
    decltype(&::SSL_CTX_new) ctx_new = nullptr;
    decltype(&::SSL_CTX_free) ctx_free = nullptr;
    decltype(&::SSL_CTX_ctrl) ctx_ctrl = nullptr;
    decltype(&::SSL_CTX_set_options) ctx_set_options = nullptr;
    decltype(&::SSL_CTX_set_verify) ctx_set_verify = nullptr;
    decltype(&::SSL_CTX_set_default_verify_paths) ctx_default_paths = nullptr;
    decltype(&::SSL_CTX_load_verify_locations) ctx_load_locations = nullptr;
    decltype(&::SSL_new) ssl_new = nullptr;
    decltype(&::SSL_free) ssl_free = nullptr;
    decltype(&::SSL_set_fd) set_fd = nullptr;
    decltype(&::SSL_ctrl) ctrl = nullptr;
    decltype(&::SSL_set1_host) set1_host = nullptr;
    decltype(&::SSL_get0_param) get0_param = nullptr;
    decltype(&::X509_VERIFY_PARAM_set1_ip_asc) param_set1_ip = nullptr;
    decltype(&::X509_VERIFY_PARAM_set_hostflags) param_hostflags = nullptr;
    decltype(&::SSL_connect) connect = nullptr;
    decltype(&::SSL_get_error) get_error = nullptr;
    decltype(&::SSL_read) read = nullptr;
    decltype(&::SSL_write) write = nullptr;
    decltype(&::SSL_get_verify_result) verify_result = nullptr;
    decltype(&::X509_verify_cert_error_string) verify_text = nullptr;
    decltype(&::SSL_get_version) version = nullptr;
    decltype(&::SSL_get_current_cipher) current_cipher = nullptr;
    decltype(&::SSL_CIPHER_get_name) cipher_name = nullptr;
    decltype(&::ERR_get_error) err_get = nullptr;
    decltype(&::ERR_reason_error_string) err_reason = nullptr;
    decltype(&::ERR_clear_error) err_clear = nullptr;
};

template<class Function>
bool bind_call(void* library, const char* name, Function& f) {
    void* p = vexa::platform::library_symbol(library, name);
    // A data pointer to a function pointer: POSIX guarantees dlsym's result converts.
    std::memcpy(&f, &p, sizeof f);
    return p != nullptr;
}

// The table, loaded at the first call; throws tls_error(library) when libssl is not there.
inline const openssl_calls& openssl() {
    static openssl_calls calls;
    static bool loaded = false;
    if (loaded) return calls;
    void* lib = vexa::platform::open_library("libssl.so.3");
    if (lib == nullptr)
        throw tls_error(tls_failure::library, "https:// needs libssl3: " + vexa::platform::library_error());
    openssl_calls c;
    const bool all =
            bind_call(lib, "OPENSSL_init_ssl", c.init_ssl) &&
            bind_call(lib, "TLS_client_method", c.client_method) &&
            bind_call(lib, "SSL_CTX_new", c.ctx_new) && bind_call(lib, "SSL_CTX_free", c.ctx_free) &&
            bind_call(lib, "SSL_CTX_ctrl", c.ctx_ctrl) &&
            bind_call(lib, "SSL_CTX_set_options", c.ctx_set_options) &&
            bind_call(lib, "SSL_CTX_set_verify", c.ctx_set_verify) &&
            bind_call(lib, "SSL_CTX_set_default_verify_paths", c.ctx_default_paths) &&
            bind_call(lib, "SSL_CTX_load_verify_locations", c.ctx_load_locations) &&
            bind_call(lib, "SSL_new", c.ssl_new) && bind_call(lib, "SSL_free", c.ssl_free) &&
            bind_call(lib, "SSL_set_fd", c.set_fd) && bind_call(lib, "SSL_ctrl", c.ctrl) &&
            bind_call(lib, "SSL_set1_host", c.set1_host) && bind_call(lib, "SSL_get0_param", c.get0_param) &&
            bind_call(lib, "X509_VERIFY_PARAM_set1_ip_asc", c.param_set1_ip) &&
            bind_call(lib, "X509_VERIFY_PARAM_set_hostflags", c.param_hostflags) &&
            bind_call(lib, "SSL_connect", c.connect) && bind_call(lib, "SSL_get_error", c.get_error) &&
            bind_call(lib, "SSL_read", c.read) && bind_call(lib, "SSL_write", c.write) &&
            bind_call(lib, "SSL_get_verify_result", c.verify_result) &&
            bind_call(lib, "X509_verify_cert_error_string", c.verify_text) &&
            bind_call(lib, "SSL_get_version", c.version) &&
            bind_call(lib, "SSL_get_current_cipher", c.current_cipher) &&
            bind_call(lib, "SSL_CIPHER_get_name", c.cipher_name) &&
            bind_call(lib, "ERR_get_error", c.err_get) &&
            bind_call(lib, "ERR_reason_error_string", c.err_reason) &&
            bind_call(lib, "ERR_clear_error", c.err_clear);
    if (!all)
        throw tls_error(tls_failure::library, "https:// needs libssl3: " + vexa::platform::library_error());
    c.init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    calls = c;
    loaded = true;
    return calls;
}

// The first error OpenSSL queued, in its words ("wrong version number"), or fallback.
inline std::string queued_reason(const openssl_calls& ssl, const std::string& fallback) {
    const unsigned long e = ssl.err_get();
    const char* text = e == 0 ? nullptr : ssl.err_reason(e);
    return text == nullptr ? fallback : std::string(text);
}

} // namespace detail

// One TLS client connection over a connected TCP socket that does not wait (see handshake).
class tls_session {
public:
    explicit tls_session(const tls_options& options) : ssl_(detail::openssl()), options_(options) {
        try {
            set_up();
        } catch (...) {
            release();
            throw;
        }
    }
    tls_session(const tls_session&) = delete;
    tls_session& operator=(const tls_session&) = delete;
    ~tls_session() { release(); }

    // The handshake on fd, which must not wait (set_nonblocking), by deadline on the precise clock
    // (0: none). Throws tls_error for a certificate or a handshake that failed, socket_error("TLS
    // handshake", timed out) when the deadline came first.
    void handshake(vexa::platform::handle_type fd, double deadline) {
        const vexa::platform::broken_pipe_ignored writes_may_fail;
        ssl_.set_fd(conn_, fd);
        for (int round = 0; round < 100000; ++round) {
            ssl_.err_clear();
            const int rc = ssl_.connect(conn_);
            if (rc == 1) return;
            const int why = ssl_.get_error(conn_, rc);
            const vexa::platform::error_code sys = vexa::platform::error_code::last();
            if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) failed(why, sys);
            wait(fd, why == SSL_ERROR_WANT_WRITE, deadline, "TLS handshake");
        }
        throw tls_error(tls_failure::handshake, "TLS handshake with " + options_.host + ": no end");
    }

    // One record's bytes at most (give room for 16384): the count, 0 at the end of the stream, or
    // -1 with would_block() when nothing is there yet, or another error. TLS may write while it
    // reads (an alert, a key update): call it with a broken_pipe_ignored in place.
    vexa::platform::result<long> read(void* buf, std::size_t size) {
        ssl_.err_clear();
        const int rc = ssl_.read(conn_, buf, static_cast<int>(size));
        if (rc > 0) return {rc, {}};
        const int why = ssl_.get_error(conn_, rc);
        const vexa::platform::error_code sys = vexa::platform::error_code::last();
        switch (why) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return {-1, vexa::platform::error_code::try_again()};
        case SSL_ERROR_ZERO_RETURN:
            return {0, {}};
        case SSL_ERROR_SYSCALL:
            if (sys.ok()) return {0, {}};
            return {-1, sys};
        default:
            return {-1, vexa::platform::error_code::protocol_error()};
        }
    }

    // All of buf, by deadline (0: none): the count, or -1 with the error.
    vexa::platform::result<long> write(vexa::platform::handle_type fd, const void* buf, std::size_t size,
                                       double deadline) {
        const vexa::platform::broken_pipe_ignored writes_may_fail;
        for (int round = 0; round < 100000; ++round) {
            ssl_.err_clear();
            const int rc = ssl_.write(conn_, buf, static_cast<int>(size));
            if (rc > 0) return {rc, {}};
            const int why = ssl_.get_error(conn_, rc);
            const vexa::platform::error_code sys = vexa::platform::error_code::last();
            if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE)
                return {-1, why == SSL_ERROR_SYSCALL && sys.failed()
                                    ? sys
                                    : vexa::platform::error_code::protocol_error()};
            wait(fd, why == SSL_ERROR_WANT_WRITE, deadline, "send");
            // Ctrl-C cuts the wait short; the request is then given up, as a plain one is.
            if (vexa::stop_requested()) return {-1, vexa::platform::error_code::interruption()};
        }
        return {-1, vexa::platform::error_code::timed_out()};
    }

    // "TLSv1.3", and the cipher suite ("TLS_AES_256_GCM_SHA384"), once the handshake is done.
    std::string version() const { return ssl_.version(conn_); }
    std::string cipher() const {
        const char* name = ssl_.cipher_name(ssl_.current_cipher(conn_));
        return name == nullptr ? std::string() : std::string(name);
    }

private:
    void set_up() {
        ctx_ = ssl_.ctx_new(ssl_.client_method());
        if (ctx_ == nullptr)
            throw tls_error(tls_failure::library, "TLS: " + detail::queued_reason(ssl_, "no context"));
        // TLS 1.2 and 1.3; a server that closes without close_notify ends the answer as a TCP
        // close does: whether the body came whole is the framing's to tell.
        ssl_.ctx_ctrl(ctx_, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
        ssl_.ctx_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
        trust();
        conn_ = ssl_.ssl_new(ctx_);
        if (conn_ == nullptr)
            throw tls_error(tls_failure::library, "TLS: " + detail::queued_reason(ssl_, "no session"));
        name_server();
    }

    void release() noexcept {
        if (conn_ != nullptr) ssl_.ssl_free(conn_);
        if (ctx_ != nullptr) ssl_.ctx_free(ctx_);
        conn_ = nullptr;
        ctx_ = nullptr;
    }

    // The system's store, or only the file given; -k trusts anything.
    void trust() {
        if (options_.insecure) {
            ssl_.ctx_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
            return;
        }
        ssl_.ctx_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        const bool loaded = options_.ca_file.empty()
                                    ? ssl_.ctx_default_paths(ctx_) == 1
                                    : ssl_.ctx_load_locations(ctx_, options_.ca_file.c_str(), nullptr) == 1;
        if (!loaded)
            throw tls_error(
                    tls_failure::ca_file,
                    "certificates of " +
                            (options_.ca_file.empty() ? std::string("the system") : options_.ca_file) + ": " +
                            detail::queued_reason(ssl_, "cannot be read"));
    }

    // The name the certificate must carry, and the one the server is told (SNI) so that it
    // shows the certificate of the site asked for; an address is checked as an address.
    void name_server() {
        if (options_.insecure && options_.numeric) return;
        if (options_.numeric) {
            if (ssl_.param_set1_ip(ssl_.get0_param(conn_), options_.host.c_str()) != 1) unnamed();
            return;
        }
        ssl_.ctrl(conn_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(options_.host.c_str()));
        if (options_.insecure) return;
        ssl_.param_hostflags(ssl_.get0_param(conn_), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (ssl_.set1_host(conn_, options_.host.c_str()) != 1) unnamed();
    }

    // Without the name to check, any certificate of a trusted issuer would pass.
    [[noreturn]] void unnamed() const {
        throw tls_error(tls_failure::certificate,
                        "certificate of " + options_.host + ": the name cannot be checked");
    }

    [[noreturn]] void failed(int why, vexa::platform::error_code sys) {
        const long verified = ssl_.verify_result(conn_);
        if (!options_.insecure && verified != X509_V_OK)
            throw tls_error(tls_failure::certificate,
                            "certificate of " + options_.host + ": " + ssl_.verify_text(verified));
        std::string reason;
        if (why == SSL_ERROR_SYSCALL)
            reason = sys.failed() ? vexa::platform::error_text(sys.value())
                                  : "the server closed the connection";
        else
            reason = detail::queued_reason(ssl_, "failed");
        throw tls_error(tls_failure::handshake, "TLS handshake with " + options_.host + ": " + reason);
    }

    // Until fd can be read (or written), or the deadline; a signal only cuts a wait short.
    static void wait(vexa::platform::handle_type fd, bool for_writing, double deadline, const char* step) {
        int ms = -1;
        if (deadline > 0) {
            const double left = deadline - vexa::clock_seconds();
            if (left <= 0) throw vexa::socket_error(step, vexa::platform::error_code::timed_out());
            ms = static_cast<int>(left * 1000.0) + 1;
        }
        const vexa::platform::result<int> ready =
                for_writing ? vexa::platform::wait_writable(fd, ms) : vexa::platform::wait_readable(fd, ms);
        if (!ready.ok() && !ready.error.interrupted()) throw vexa::socket_error(step, ready.error);
    }

    const detail::openssl_calls& ssl_;
    tls_options options_;
    SSL_CTX* ctx_ = nullptr;
    SSL* conn_ = nullptr;
};

} // namespace ratefetch

// ratefetch: downloads one resource over plain HTTP/1.0 and measures how fast its bytes arrive.

#include "ratefetch/meter.hpp"
#include "vexa/argument.hpp"
#include "vexa/separators.hpp"
#include "vexa/sockaddress.hpp"
#include "vexa/socket.hpp"
#include "vexa/sockmanager.hpp"
#include "vexa/stop.hpp"
#include "vexa/tokenizer.hpp"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

const char usage[] = "usage ratefetch URL [-i interval]";

void error_line(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The wait loop: a throughput line after each interval until the handler has dropped the socket,
// or the close line at once when the user stops the measurement (Ctrl-C).
void measure(const std::string& host, const std::string& path, double interval) {
    vexa::basic_sockmanager<1, 2, 0> manager(vexa::clock_variant::millisecond);
    auto* socket = new vexa::tcp::measure_socket(host);
    // Once the connection stands there is a measurement to keep; before, Ctrl-C simply ends us.
    vexa::catch_stop_signals();
    // No header lines at all: the request line and the empty line that ends the header.
    socket->send("GET /" + path + " HTTP/1.0\r\n\r\n");
    manager.add(socket, vexa::tcp::measure_handler());
    for (;;) {
        manager.timeout(interval);
        manager.start();
        if (manager.size() == 0) break;
        if (vexa::stop_requested()) {
            socket->stop();
            break;
        }
        socket->report();
    }
}

} // namespace

// The formatter throws bad_lexical_cast only for a field width over 4096, which the meter's fixed
// formats never have. NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    std::optional<vexa::basic_argument<char>> args;
    try {
        args.emplace(argc, argv);
    } catch (const std::out_of_range&) {
        // An empty argument or a lone "-" is no command line we can read.
        error_line(usage);
        return -1;
    }
    if (args->exists("h,help")) {
        std::fputs(usage, stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return 0;
    }
    if (args->params().empty()) {
        error_line(usage);
        return -1;
    }

    const std::string& url = args->params().front();
    const vexa::basic_tokenizer<vexa::format_separator<char>> fields(
            url, vexa::format_separator<char>("http://%s/%s"));
    // One field is a URL without a path (http://host or http://host/): the server's root.
    if (fields.size() == 0 || fields[0].empty()) {
        error_line("ratefetch: invalid URL: " + url);
        return -1;
    }
    const std::string& host = fields[0];
    const std::string path = fields.size() > 1 ? fields[1] : std::string();

    // 0, the option without a value and no option: no throughput lines; less than 0 is refused.
    double interval = -1.0;
    try {
        interval = args->read("i,interval", interval, [](double v) { return v >= 0; }).value;
    } catch (const vexa::option_error& e) {
        error_line(std::string("ratefetch: ") + e.what());
        return -1;
    }

    try {
        measure(host, path, interval);
    } catch (const vexa::socket_error& e) {
        error_line(e.what());
        return -1;
    } catch (const vexa::sockaddress_error& e) {
        error_line(e.what());
        return -1;
    }
    return 0;
}

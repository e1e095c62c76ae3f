// A user's program on two of the headers: the message length for a data length, "1458 bytes" for 1450.
// The socket manager's header is only compiled: it brings in the system-call seam's own folder.

#include <iostream>
#include <string>
#include <vexa/net/sockmanager.hpp>
#include <vexa/text/formatter.hpp>
#include <vexa/text/lexical_cast.hpp>

int main(int argc, char** argv) {
    const int length = vexa::lexical_cast<int>(std::string(argc > 1 ? argv[1] : "0"));
    std::cout << (vexa::basic_formatter<char>("%d bytes") % (length + 8)).str() << std::endl;
}

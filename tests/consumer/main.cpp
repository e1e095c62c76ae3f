// A user's program on two of the headers: the message length for a data length, "1458 bytes" for 1450.

#include <iostream>
#include <string>
#include <vexa/formatter.hpp>
#include <vexa/lexical_cast.hpp>

int main(int argc, char** argv) {
    const int length = vexa::lexical_cast<int>(std::string(argc > 1 ? argv[1] : "0"));
    std::cout << (vexa::basic_formatter<char>("%d bytes") % (length + 8)).str() << std::endl;
}

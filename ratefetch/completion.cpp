// Writes ratefetch's bash completion, from its option table, to the file named first: a build step,
// so that the completion offers every option the program reads and nothing else.

#include "ratefetch/options.hpp"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: ratefetch_completion FILE" << std::endl;
        return 2;
    }
    std::ofstream out(argv[1]);
    out << ratefetch::options().completion("http://");
    out.close();
    if (!out) {
        std::cerr << argv[1] << ": cannot write the completion" << std::endl;
        return 1;
    }
    return 0;
}

// Writes ratefetch's bash completion from its option table: a build step, so that the completion
// offers every option the program reads and nothing else.

#include "ratefetch/command_line.hpp"

int main(int argc, char** argv) {
    return vexa::write_completion(argc, argv, ratefetch::options(), "http://");
}

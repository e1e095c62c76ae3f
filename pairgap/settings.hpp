#pragma once

// What a pairgap run is asked to do: the host and the options, with their defaults.

#include <string>

namespace pairgap {

struct probe_settings {
    std::string host;
    double interval = 100; // ms on the command line, seconds once read; 0: back to back
    int length = 1450;     // data bytes on the command line, the whole message once read
    int count = 10;        // packets; 2 per pair
    double timeout = 10;   // seconds, the longest wait after the last request of a pair
    double pause = 5;      // seconds between pairs
    bool capacity = false; // the capacity line after the report
    bool verbose = false;
    bool json = false;    // JSON Lines on standard output instead of the lines
    bool progress = true; // the progress line, where standard error is a terminal
};

} // namespace pairgap

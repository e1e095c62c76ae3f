#pragma once

// A capacity run's probes read back from the record pairgap --record writes: one line a probe,
// the datagram's bytes, the requests that left (n), the time it began, n send times, n receive
// times (nan: no reply), seconds, and the replies this host dropped (older records end before it).

#include "pairgap/capacity_records.hpp"

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vexa_test {

inline std::vector<pairgap::capacity_probe> read_probe_record(const std::string& path) {
    std::ifstream in(path);
    std::vector<pairgap::capacity_probe> probes;
    std::string line;
    int first = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        pairgap::capacity_probe p;
        std::size_t n = 0;
        words >> p.bytes >> n >> p.began;
        p.sent.resize(n);
        p.received.resize(n);
        for (double& t : p.sent) words >> t;
        // The stream's >> takes no "nan".
        for (double& t : p.received) {
            std::string w;
            words >> w;
            t = std::stod(w);
        }
        if (int dropped = 0; words >> dropped) p.dropped = dropped;
        p.requests = static_cast<int>(n);
        p.first = first;
        first += p.requests;
        probes.push_back(p);
    }
    return probes;
}

} // namespace vexa_test

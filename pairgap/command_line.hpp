#pragma once

// pairgap's options: the one table that reads them, writes the help and the warnings, and the
// bash completion.

#include "pairgap/echo_message.hpp"
#include "vexa/text/options.hpp"

#include <string>

namespace pairgap {

inline const vexa::option_table& options() {
    using vexa::value_kind;
    const double int_low = -2147483648.0, int_high = 2147483647.0;
    // 31 years in seconds: the pause's whole milliseconds fit a long, and no wait is endless.
    const double longest = 1e9;
    static const vexa::option_table table(
            "pairgap",
            {
                    {"i,interval", value_kind::real, "ms", 0, longest * 1000, false, "100",
                     "sending interval"},
                    {"l,length", value_kind::integer, "bytes", 0, double(pairgap::max_data_length6), false,
                     "1450",
                     "data length (over IPv4 at most " + std::to_string(pairgap::max_data_length) + ")"},
                    {"n", value_kind::integer, "", int_low, int_high, false, "10",
                     "number of probing packets, 2 a pair; 6 or more for a report"},
                    {"t,timeout", value_kind::real, "s", 0, longest, true, "10",
                     "timeout value: the longest wait for a pair's replies"},
                    {"p,pause", value_kind::real, "s", 0, longest, false, "5", "pause between pairs"},
                    {"c,capacity", value_kind::flag, "", 0, 0, false, "",
                     "print the capacity line after the report"},
                    {"record", value_kind::text, "", 0, 0, false, "",
                     "-c: write each probe's times to this file once the run ends, a probe a line"},
                    {"json", value_kind::flag, "", 0, 0, false, "", "JSON Lines on standard output instead"},
                    {"4", value_kind::flag, "", 0, 0, false, "", "probe over IPv4"},
                    {"6", value_kind::flag, "", 0, 0, false, "", "probe over IPv6"},
                    {"v,verbose", value_kind::flag, "", 0, 0, false, "", "print debug information"},
                    {"no-progress", value_kind::flag, "", 0, 0, false, "",
                     "no progress line on a terminal's standard error"},
                    {"V,version", value_kind::flag, "", 0, 0, false, "", "print the version and end"},
                    {"h,help", value_kind::flag, "", 0, 0, false, "", "print this help and end"},
            });
    return table;
}

} // namespace pairgap

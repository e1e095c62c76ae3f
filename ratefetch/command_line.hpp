/*
 * Builds a single constant table with a row for each command-line option and hands out a reference
 * to it. The completion generator passes that same table to vexa::write_completion, so a row
 * added, renamed or removed here changes the generated bash completion at the next build. Nothing
 * here parses arguments or acts on an option.
 */
#pragma once

// ratefetch's options: the one table that reads them, writes the help and the warnings, and the
// bash completion.

#include "vexa/text/options.hpp"

namespace ratefetch {

// The table is a function-local static of an inline function: it is built at the first call, every
// source file shares the one object, and the reference stays good until static objects are
// destroyed at exit.
inline const vexa::option_table& options() {
    using vexa::value_kind;
    // 31 years in seconds: no wait is endless.
    const double longest = 1e9;
    // Numeric rows carry their unit and range: -P takes 1 to 16, and the times run from 0 to
    // longest. The range of -i starts at 0 because 0 means no interval lines, so the range alone
    // does not hold the 0.001 minimum its help text gives. Defaults are words for the reader, such
    // as "none" for a real-valued option, not values to compute with.
    static const vexa::option_table table(
            "ratefetch",
            {
                    {"i,interval", value_kind::real, "s", 0, longest, false, "none",
                     "a throughput line after each interval, 0.001 or more; 0: none"},
                    {"m,max-time", value_kind::real, "s", 0, longest, true, "none",
                     "end the run after this long from its start"},
                    {"connect-timeout", value_kind::real, "s", 0, longest, true, "none",
                     "the longest wait for the look-up and the connection"},
                    {"H,header", value_kind::text, "", 0, 0, false, "",
                     "a header line for the request, 'Name: value'; repeatable", true},
                    {"f,fail", value_kind::flag, "", 0, 0, false, "",
                     "curl's statuses: 22 HTTP 400 or more, 18 body cut short, 56 unreadable answer, 28 time "
                     "limit, 6 look-up, 7 connect, 55 send, 60 certificate, 35 TLS handshake"},
                    {"cacert", value_kind::text, "", 0, 0, false, "the system's",
                     "https://: trust only the certificates in this PEM file"},
                    {"k,insecure", value_kind::flag, "", 0, 0, false, "",
                     "https://: no check of the server's certificate"},
                    {"L,location", value_kind::flag, "", 0, 0, false, "",
                     "follow up to 10 redirects (301, 302, 303, 307, 308); the lines are the last answer's"},
                    {"P,parallel", value_kind::integer, "", 1, 16, false, "1",
                     "connections that each download the whole resource at once; the lines give their sum"},
                    {"v,verbose", value_kind::flag, "", 0, 0, false, "",
                     "TCP's view after each line, what limited the rate, each redirect followed, and the "
                     "look-up, connect, TLS and first-byte times"},
                    {"json", value_kind::flag, "", 0, 0, false, "", "JSON Lines on standard output instead"},
                    {"4", value_kind::flag, "", 0, 0, false, "", "connect over IPv4"},
                    {"6", value_kind::flag, "", 0, 0, false, "", "connect over IPv6"},
                    {"no-progress", value_kind::flag, "", 0, 0, false, "",
                     "no progress line on a terminal's standard error"},
                    {"V,version", value_kind::flag, "", 0, 0, false, "", "print the version and end"},
                    {"h,help", value_kind::flag, "", 0, 0, false, "", "print this help and end"},
            });
    return table;
}

} // namespace ratefetch

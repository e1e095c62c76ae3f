#pragma once

// Options both measuring tools take alike: -4 and -6 for the address family, and whether a
// progress line may show. It joins the two halves: the option table and the families' numbers.

#include "vexa/net/sockaddress.hpp"
#include "vexa/text/options.hpp"

#include <string>

namespace vexa {

// The family -4 or -6 asked for.
struct family_choice {
    int family = 0;      // family_ipv4 or family_ipv6; 0 where neither was given: the host's decide
    std::string refusal; // both were given: the line that says so, after the program's name
};

inline family_choice family_option(const option_table& table, const option_table::argument& args) {
    const bool four = table.given(args, "4"), six = table.given(args, "6");
    family_choice c;
    if (four && six)
        c.refusal = "-4 and -6 exclude each other";
    else
        c.family = four ? family_ipv4 : six ? family_ipv6 : 0;
    return c;
}

// The progress line is asked for unless --no-progress says otherwise, and never beside --json,
// whose reader is a program.
inline bool progress_asked(const option_table& table, const option_table::argument& args) {
    return !table.given(args, "no-progress") && !table.given(args, "json");
}

} // namespace vexa

#pragma once
// The name of a parameterised case in test listings: its `why` text with every character that a
// test name may not hold (anything but letters and digits) turned into '_'.

#include <cctype>
#include <gtest/gtest.h>
#include <string>

namespace vexa_test {

template<class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string n = info.param.why;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

} // namespace vexa_test

#include "vexa/argument.hpp"
#include "vexa/lexical_cast.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using argument = vexa::basic_argument<char>;

template <class T>
void assign(argument& args, const std::string& names) {
  T target{};
  try {
    args.assign(names, target);
    args.assign(names.c_str(), target);
  } catch (const vexa::bad_lexical_cast&) {
  }
}

}  // namespace

// The input is an argument vector with its strings split at NUL bytes (the
// first is the head); the last string doubles as a name list to ask for.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      words.emplace_back();
    else
      words.back().push_back(static_cast<char>(data[i]));
  }
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  try {
    argument args(argc, argv.data());
    if (args.head() != words[0]) __builtin_trap();
    if (args.params().size() > words.size() - 1) __builtin_trap();
    for (const auto& option : args.options()) {
      if (option.first.empty()) __builtin_trap();
      for (const auto& value : option.second)
        if (value.empty()) __builtin_trap();
    }

    const std::string names[] = {"h,help", "i,interval", "l,length", "n", "t,timeout",
                                 "v,verbose", ",,", "", words.back()};
    for (const auto& n : names) {
      if (args.exists(n) != args.exists(n.c_str())) __builtin_trap();
      assign<int>(args, n);
      assign<double>(args, n);
    }
  } catch (const std::out_of_range&) {
    // An empty argument or one made only of minus signs.
  }
  return 0;
}

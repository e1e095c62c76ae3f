#pragma once

// Shared libraries opened at run time: a program that needs one only for some runs (TLS for an
// https:// URL) maps it then, and a run without it neither loads it nor pays for it.

#include <dlfcn.h>
#include <string>

namespace vexa {
namespace platform {

// The library's handle, null when it cannot be loaded (why: library_error()). Every symbol is
// bound now, so that a missing one shows here and not halfway through a run; RTLD_LOCAL keeps its
// symbols out of the way of anything loaded later. Never closed: the process ends with it.
inline void* open_library(const char* soname) {
    return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

// The address of a function or object of the library (or of what it depends on); null without.
inline void* library_symbol(void* library, const char* name) {
    return ::dlsym(library, name);
}

// Why the last open_library or library_symbol failed, as the loader says it.
inline std::string library_error() {
    const char* text = ::dlerror();
    return text == nullptr ? std::string("unknown error") : std::string(text);
}

} // namespace platform
} // namespace vexa

#pragma once

// The library's only door to the operating system (Linux, glibc): these headers are the only ones
// in the library and the programs that include system headers. One thin function per system
// call; each returns its result together with its error_code, read right after the call, and
// callers ask the code by name (interrupted(), would_block(), no_rights()) rather than by errno.
// A test can make a chosen call fail (fault.hpp).

#include "vexa/platform/addresses.hpp"
#include "vexa/platform/error.hpp"
#include "vexa/platform/fault.hpp"
#include "vexa/platform/library.hpp"
#include "vexa/platform/output.hpp"
#include "vexa/platform/packet_filter.hpp"
#include "vexa/platform/process.hpp"
#include "vexa/platform/random.hpp"
#include "vexa/platform/resolver.hpp"
#include "vexa/platform/signals.hpp"
#include "vexa/platform/socket_options.hpp"
#include "vexa/platform/sockets.hpp"
#include "vexa/platform/time.hpp"
#include "vexa/platform/wait.hpp"

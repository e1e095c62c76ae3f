#pragma once

// The library's sockets, one header each: the error, the shared handle, the ICMP and the TCP socket.
// A socket and its copies belong to one thread.

#include "vexa/net/icmp_socket.hpp"
#include "vexa/net/rawsocket.hpp"
#include "vexa/net/socket_error.hpp"
#include "vexa/net/tcp_socket.hpp"

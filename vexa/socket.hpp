#pragma once

// The library's sockets, one header each: the error, the shared handle, the ICMP and the TCP socket.

#include "vexa/icmp_socket.hpp"
#include "vexa/rawsocket.hpp"
#include "vexa/socket_error.hpp"
#include "vexa/tcp_socket.hpp"

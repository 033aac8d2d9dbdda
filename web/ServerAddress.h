// The address of this server as a link names it: the local address a connection reached, for
// pages and redirects asked for without a Host header (plain HTTP/1.0 clients). Untrusted input:
// none (the address comes from the kernel). Failures: an address that cannot be found gives
// "localhost".
#pragma once

#include "foundation/String.h"

// The local address of the connected socket descriptor: an IPv4 address dotted (also when it
// reached an IPv6 socket as a mapped IPv4 address), an IPv6 address in brackets ("[::1]").
String serverAddressOf(int descriptor);

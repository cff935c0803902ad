// Address texts as users and callers give them, with error messages: a bare
// IP address (the tunnel address) and a literal "host:port" to dial.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/ip_endpoint.h"

namespace orvo {

// One bare IPv4 or IPv6 address: no prefix length, no port, no zone.
Result<IpAddress> parseBareAddress(std::string_view text);

// "a.b.c.d:port" or "[v6]:port" with a literal address (no name servers
// exist to resolve a name) and a decimal port.
Result<Endpoint> parseHostPort(std::string_view text);

}  // namespace orvo

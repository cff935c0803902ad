// The engine's address values are the project's own (core/ip_endpoint.h).
#pragma once

#include "core/ip_endpoint.h"

namespace orvo::wg {

using orvo::Endpoint;
using orvo::formatEndpoint;
using orvo::formatIpAddress;
using orvo::formatIpPrefix;
using orvo::IpAddress;
using orvo::IpPrefix;
using orvo::maskAddress;
using orvo::parseEndpoint;
using orvo::parseIpAddress;
using orvo::parseIpPrefix;

}  // namespace orvo::wg

/*
 * Maps lwIP's error codes to readable messages for the error strings that connections and the
 * network build; each known code has a fixed phrase, and any other value falls back to a text
 * carrying its number.
 */
#include "netstack/lwip_error.h"

#include <lwip/err.h>

namespace orvo {

std::string lwipErrorText(int err) {
    switch (err) {
        case ERR_OK: return "no error";
        case ERR_MEM: return "out of memory";
        case ERR_BUF: return "buffer error";
        case ERR_TIMEOUT: return "connection timed out";
        case ERR_RTE: return "no route to host";
        case ERR_INPROGRESS: return "operation in progress";
        case ERR_VAL: return "invalid argument";
        case ERR_WOULDBLOCK: return "operation would block";
        case ERR_USE: return "address in use";
        case ERR_ALREADY: return "already connecting";
        case ERR_ISCONN: return "already connected";
        case ERR_CONN: return "not connected";
        case ERR_IF: return "network interface error";
        case ERR_ABRT: return "connection aborted";
        // TunnelNetwork::dial compares against this exact text to report "connection refused", so
        // changing it changes that message.
        case ERR_RST: return "connection reset by peer";
        case ERR_CLSD: return "connection closed";
        case ERR_ARG: return "illegal argument";
        // A code outside these cases, say 42, yields "lwIP error 42".
        default: return "lwIP error " + std::to_string(err);
    }
}

}  // namespace orvo

// The cross-platform userspace configuration protocol: "set" text applied
// line by line (key=value, each line ending in a line feed) and the "get"
// text, as wireguard-go speaks them.
#include <string>

#include "wireguard/engine_core.h"

namespace orvo::wg {
namespace {

// Maps one hex character of either case to its value 0 to 15, and anything else to -1, which
// parseHexKey treats as a rejection; e.g. 'B' gives 11.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 64 hex digits.
bool parseHexKey(std::string_view text, std::uint8_t out[kKeyLen]) {
    // The length is checked first, so text of the wrong length fails before out is touched; a bad
    // digit found later returns false with the earlier bytes of out already written, and every
    // caller here then returns at once.
    if (text.size() != 2 * kKeyLen) return false;
    for (std::size_t i = 0; i < kKeyLen; ++i) {
        const int hi = hexDigit(text[2 * i]);
        const int lo = hexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // Two digits form one byte, high nibble first: "a3" gives 10 << 4 | 3, which is 0xa3.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Writes each byte as two lowercase hex digits, high nibble first, so the text is 2 * size
// characters long and parseHexKey reads it back; e.g. the byte 0x0f gives "0f".
std::string hexOf(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// Accepts only plain decimal digits, with no sign, spaces or empty text, whose value is at most
// max; leading zeros are allowed but count toward the length limit.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max) {
    // Twenty digits is the most a 64-bit unsigned value needs, so longer text is rejected without
    // parsing.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Checks value * 10 + digit <= max in a form that cannot overflow; with max 65535, "65535"
        // passes at its last digit (6553 is not above 6553) and "65536" fails (6553 is above
        // 6552).
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Marks a failure with kConfigErrorInvalid, used for lines that have an '=' but a rejected key or
// value; a line with no '=' is reported with kConfigErrorProtocol instead.
std::unexpected<Error> invalid(std::string text) { return fail(std::move(text), kConfigErrorInvalid); }

// The peer section being applied: a real peer, or a placeholder whose lines
// are checked but have no effect (our own key, a removed peer, update_only).
struct Section {
    // The peer the following lines change; it stays null in the device section and in every dummy
    // section.
    Peer* peer = nullptr;
    // When set, later lines of the section are still parsed and validated, so a bad value still
    // fails the call, but their effects are skipped.
    bool dummy = false;
    // Set only when the section's public_key line created the peer, so a later update_only line
    // can undo that creation.
    bool created = false;
    // True when an interval line moved the keepalive from 0 to nonzero; finishSection then sends
    // one keepalive right away.
    bool keepaliveTurnedOn = false;
};

}  // namespace

// Reads device keys until the first public_key line, then keys for the peer each public_key line
// names, and stops at a blank line or the end of the text. An error returns at once, so the lines
// before it stay applied.
Status EngineCore::applyConfig(std::string_view text, TimePoint now) {
    bool deviceSection = true;
    Section section;
    // Runs when a section ends, at the next public_key or the end of input: only for a real,
    // non-dummy peer while up_ is set, it sends a keepalive if one was turned on, then calls
    // sendStagedPackets; it always resets section.
    auto finishSection = [&] {
        if (section.peer != nullptr && !section.dummy && up_) {
            if (section.keepaliveTurnedOn) sendKeepalive(*section.peer, now);
            sendStagedPackets(*section.peer, now);
        }
        section = Section{};
    };

    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line feed is taken whole and leaves text empty, which ends the
        // loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Dropping a trailing carriage return lets text with CRLF line ends parse the same way.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Breaking rather than returning still reaches finishSection below, so the last peer
        // section is finished.
        if (line.empty()) break;  // a blank line ends the operation

        // Splits at the first '=', so a value may itself contain '='.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            // The quoted line is cut to 64 characters, so a very long line gives a short message.
            return fail("malformed configuration line (no '='): " + std::string(line.substr(0, 64)),
                        kConfigErrorProtocol);
        }
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);

        // Handled in either section: it closes the previous peer section, opens a new one, and
        // from then on device keys are rejected as unknown peer keys.
        if (key == "public_key") {
            finishSection();
            deviceSection = false;
            PublicKey pub{};
            if (!parseHexKey(value, pub.data())) {
                return invalid("failed to get peer by public key: invalid value \"" + std::string(value.substr(0, 80)) +
                               "\" (want 64 hex digits)");
            }
            // A section that names the device's own public key becomes a dummy: its lines are
            // checked and ignored, and no peer is created for that key.
            if (hasIdentity_ && pub == publicKey_) {
                section.dummy = true;
                continue;
            }
            // An unknown key creates the peer at once, before any of the section's settings are
            // read.
            section.peer = findPeer(pub);
            if (section.peer == nullptr) {
                section.peer = addPeer(pub);
                section.created = true;
                logVerbose(section.peer->name + " - UAPI: Created");
            }
            continue;
        }

        if (deviceSection) {
            if (key == "private_key") {
                Key k;
                if (!parseHexKey(value, k.data())) {
                    return invalid("failed to set private_key: invalid value (want 64 hex digits)");
                }
                logVerbose("UAPI: Updating private key");
                setPrivateKey(k.data(), now);
            } else if (key == "listen_port") {
                // Any port from 0 to 65535 is stored; a port of 0 is then left out by configText.
                const auto port = parseUnsigned(value, 65535);
                if (!port) return invalid("failed to parse listen_port: \"" + std::string(value.substr(0, 32)) + "\"");
                logVerbose("UAPI: Updating listen port");
                listenPort_ = static_cast<std::uint16_t>(*port);
            } else if (key == "fwmark") {
                // Routing marks mean nothing without a kernel socket: accepted, ignored.
                if (!parseUnsigned(value, 0xffffffffull)) {
                    return invalid("invalid fwmark: \"" + std::string(value.substr(0, 32)) + "\"");
                }
            } else if (key == "replace_peers") {
                // Only the literal "true" is accepted; "false" is an error, not a no-op.
                if (value != "true") return invalid("failed to set replace_peers, invalid value: " + std::string(value.substr(0, 32)));
                logVerbose("UAPI: Removing all peers");
                removeAllPeers();
            } else {
                // An unknown device key fails the whole call, leaving the earlier lines applied.
                return invalid("invalid UAPI device key: " + std::string(key.substr(0, 64)));
            }
            continue;
        }

        // Peer section.
        Peer* peer = section.dummy ? nullptr : section.peer;
        // Prefix for the log lines below; empty in a dummy section.
        const std::string who = peer != nullptr ? peer->name + " - " : std::string();
        if (key == "update_only") {
            if (value != "true") return invalid("failed to set update only, invalid value: " + std::string(value.substr(0, 32)));
            // Only a peer this section created is removed again, and the rest of the section
            // becomes a dummy; for a peer that already existed the line changes nothing.
            if (section.created && !section.dummy) {
                removePeer(section.peer);
                section.peer = nullptr;
                section.dummy = true;
            }
        } else if (key == "remove") {
            if (value != "true") return invalid("failed to set remove, invalid value: " + std::string(value.substr(0, 32)));
            if (peer != nullptr) {
                logVerbose(who + "UAPI: Removing");
                removePeer(peer);
            }
            // The section becomes a dummy whether or not a peer was removed, so its later lines
            // change nothing and finishSection sends nothing.
            section.peer = nullptr;
            section.dummy = true;
        } else if (key == "preshared_key") {
            Key psk;
            if (!parseHexKey(value, psk.data())) return invalid("failed to set preshared key: invalid value (want 64 hex digits)");
            if (peer != nullptr) {
                logVerbose(who + "UAPI: Updating preshared key");
                peer->presharedKey = psk;
            }
        } else if (key == "endpoint") {
            const auto endpoint = parseEndpoint(value);
            if (!endpoint) return invalid("failed to set endpoint " + std::string(value.substr(0, 80)));
            if (peer != nullptr) {
                logVerbose(who + "UAPI: Updating endpoint");
                peer->endpoint = *endpoint;
            }
        } else if (key == "persistent_keepalive_interval") {
            const auto secs = parseUnsigned(value, 65535);
            if (!secs) {
                return invalid("failed to set persistent keepalive interval: \"" + std::string(value.substr(0, 32)) + "\"");
            }
            if (peer != nullptr) {
                logVerbose(who + "UAPI: Updating persistent keepalive interval");
                const std::uint16_t old = peer->persistentKeepaliveInterval;
                peer->persistentKeepaliveInterval = static_cast<std::uint16_t>(*secs);
                // Each interval line overwrites this flag, so the last change counts: 0 then 25
                // sets it, and a following 30 clears it again.
                section.keepaliveTurnedOn = old == 0 && *secs != 0;
                // Setting the interval to 0 stops the peer's persistent keepalive timer at once.
                if (*secs == 0) timerStop(*peer, kTimerPersistentKeepalive);
            }
        } else if (key == "replace_allowed_ips") {
            if (value != "true") return invalid("failed to replace allowedips, invalid value: " + std::string(value.substr(0, 32)));
            if (peer != nullptr) {
                logVerbose(who + "UAPI: Removing all allowedips");
                // Drops every prefix owned by this peer; allowed_ip lines after it build the new
                // set.
                allowedIps_.removeByOwner(peer);
            }
        } else if (key == "allowed_ip") {
            std::string_view v = value;
            const bool remove = !v.empty() && v[0] == '-';
            if (remove) v.remove_prefix(1);
            const auto prefix = parseIpPrefix(v);
            // The message quotes the value as given, with its '-' if it had one.
            if (!prefix) return invalid("failed to set allowed ip: \"" + std::string(value.substr(0, 64)) + "\"");
            if (peer != nullptr) {
                logVerbose(who + (remove ? "UAPI: Removing allowedip " : "UAPI: Adding allowedip ") +
                           formatIpPrefix(*prefix));
                if (remove) {
                    allowedIps_.remove(*prefix, peer);
                } else {
                    allowedIps_.insert(*prefix, peer);
                }
            }
        } else if (key == "protocol_version") {
            // Only version 1 is accepted, and the line changes nothing.
            if (value != "1") return invalid("invalid protocol version: " + std::string(value.substr(0, 32)));
        } else {
            return invalid("invalid UAPI peer key: " + std::string(key.substr(0, 64)));
        }
    }
    // Finishes the last peer section, which no later public_key line closed.
    finishSection();
    return {};
}

// Builds the "get" text: device keys, then each peer's key, settings, handshake time, byte
// counters and allowed prefixes, ending with errno=0 and an empty line.
std::string EngineCore::configText() const {
    std::string out;
    // The private key is written only once an identity is set; keys come out as lowercase hex,
    // which parseHexKey accepts.
    if (hasIdentity_) out += "private_key=" + hexOf(privateKey_.data(), kKeyLen) + "\n";
    // A port of 0 is left out.
    if (listenPort_ != 0) out += "listen_port=" + std::to_string(listenPort_) + "\n";
    for (const auto& peer : peers_) {
        out += "public_key=" + hexOf(peer->remoteStatic.data(), kKeyLen) + "\n";
        // Written for every peer, whether or not a preshared key was set.
        out += "preshared_key=" + hexOf(peer->presharedKey.data(), kKeyLen) + "\n";
        out += "protocol_version=1\n";
        if (peer->endpoint) out += "endpoint=" + formatEndpoint(*peer->endpoint) + "\n";
        // A peer that never completed a handshake reports 0 seconds and 0 nanoseconds.
        std::int64_t ns = 0;
        if (peer->lastHandshake) {
            ns = std::chrono::duration_cast<std::chrono::nanoseconds>(peer->lastHandshake->time_since_epoch()).count();
        }
        // Splits nanoseconds since the epoch into whole seconds and the remainder; e.g. 1500000000
        // ns gives sec=1 and nsec=500000000.
        out += "last_handshake_time_sec=" + std::to_string(ns / 1000000000) + "\n";
        out += "last_handshake_time_nsec=" + std::to_string(ns % 1000000000) + "\n";
        out += "tx_bytes=" + std::to_string(peer->txBytes) + "\n";
        out += "rx_bytes=" + std::to_string(peer->rxBytes) + "\n";
        out += "persistent_keepalive_interval=" + std::to_string(peer->persistentKeepaliveInterval) + "\n";
        // Lists the prefixes the allowed-IP table holds for this peer, in the order entriesFor
        // returns them.
        for (const IpPrefix& prefix : allowedIps_.entriesFor(peer.get())) {
            out += "allowed_ip=" + formatIpPrefix(prefix) + "\n";
        }
    }
    out += "errno=0\n\n";
    return out;
}

}  // namespace orvo::wg

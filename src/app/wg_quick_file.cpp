/*
 * Parses wg-quick text line by line. It tracks the current section and collects one private key, a
 * list of addresses and a list of peer sections, checking each key, address and endpoint as it is
 * read. Settings it cannot honour become notes, each kept once. After the loop it checks that the
 * required members exist and copies them, from the first peer, into a copy of the current record.
 * It then lists what was taken and what was ignored, and masks any secret key text in those lines.
 */
#include "app/wg_quick_file.h"

#include <optional>

#include "core/ip_address.h"
#include "core/ip_endpoint.h"
#include "core/utf8.h"

namespace orvo {
namespace {

std::string_view trim(std::string_view text) {
    // Newline is not listed because lines are already split on it; '\r' is listed so CRLF line
    // ends trim away.
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only ASCII letters are folded, so "peer" matches both "Peer" and "PEER".
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A WireGuard key as its tools write it: 43 base64 characters and one '=',
// 32 bytes, the unused low bits of the last character zero.
bool isKeyText(std::string_view text) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 43 characters carry 258 bits for the key's 256, so the last character's index must have its
    // two low bits zero: 'A' (0) and 'E' (4) pass, 'B' (1) fails.
    if (text.size() != 44 || text[43] != '=') return false;
    for (std::size_t i = 0; i < 43; ++i) {
        if (alphabet.find(text[i]) == std::string_view::npos) return false;
    }
    return (alphabet.find(text[42]) & 3) == 0;
}

// The comma-separated items of a list value, trimmed, empty ones dropped.
std::vector<std::string_view> listItems(std::string_view value) {
    std::vector<std::string_view> items;
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        const std::string_view item = trim(value.substr(0, comma));
        if (!item.empty()) items.push_back(item);
        // With no comma left this was the last item; for example, "a, ,b," gives a and b.
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return items;
}

std::string joined(const std::vector<std::string_view>& items) {
    std::string out;
    for (std::string_view item : items) out += (out.empty() ? "" : ", ") + std::string(item);
    return out;
}

// An address with an optional prefix length, as Address and AllowedIPs hold.
std::optional<IpPrefix> parseAddressItem(std::string_view item) {
    const std::size_t slash = item.find('/');
    // Without a slash the prefix length is the address's full bit length.
    if (slash == std::string_view::npos) {
        auto address = parseIpAddress(item);
        if (!address) return std::nullopt;
        return IpPrefix{*address, static_cast<std::uint8_t>(address->bitLength())};
    }
    // The part before the slash is checked as an address first, and then the whole item goes to
    // parseIpPrefix.
    auto address = parseIpAddress(item.substr(0, slash));
    if (!address) return std::nullopt;
    return parseIpPrefix(item);
}

// A host name or address and a port, as Endpoint holds it.
bool isEndpointText(std::string_view text) {
    std::string_view port;
    std::string_view host;
    // In the bracketed form, "[fd00::1]:51820" gives host fd00::1 and port 51820; without brackets
    // the last colon splits host from port.
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // The closing bracket must be followed by ':' inside the text, so "[::1]" alone fails.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // At most five digits keeps the value from overflowing; 0 and values above 65535, such as
    // 70000, are refused below.
    if (host.empty() || port.empty() || port.size() > 5) return false;
    if (host.find_first_of(" \t") != std::string_view::npos) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// line is the line number of the header, used in errors about this peer; hasAllowedIps tells an
// absent AllowedIPs from one that lists nothing.
struct PeerSection {
    int line = 0;
    std::string publicKey;
    std::string presharedKey;
    std::string endpoint;
    std::vector<std::string_view> allowedIps;
    bool hasAllowedIps = false;
};

bool isUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        // A byte of 0x80 or above must start a valid multi-byte sequence; a length of 0 means it
        // does not.
        const std::size_t n = validUtf8SequenceLength(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::unexpected<Error> malformed(int line, std::string text) {
    return fail("line " + std::to_string(line) + ": " + text);
}

}  // namespace

Result<WgQuickImport> readWgQuickFile(std::string_view text, const Config& current) {
    // Drops the optional byte order mark the format allows.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    enum class Section { None, Interface, Peer };
    Section section = Section::None;
    int interfaces = 0;
    std::string privateKey;
    std::vector<std::string_view> addresses;
    std::vector<PeerSection> peers;
    std::vector<std::string> ignored;
    // Notes are kept once each, in first-seen order, however often a setting repeats.
    auto ignore = [&ignored](std::string line) {
        for (const auto& seen : ignored) {
            if (seen == line) return;
        }
        ignored.push_back(std::move(line));
    };

    int number = 0;
    // Using <= lets text without a final newline end on its last line; a trailing newline yields
    // one extra empty line, which is skipped. Line numbers start at 1.
    for (std::size_t at = 0; at <= text.size();) {
        ++number;
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!isUtf8(line)) return malformed(number, "not UTF-8 text");
        // Everything from the first '#' on is a comment, even after a value on the same line.
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim(line);
        if (line.empty()) continue;
        if (line.front() == '[') {
            if (line.back() != ']') return malformed(number, "a section header ends with ']'");
            // The name is trimmed and matched without case, so "[ peer ]" opens a peer; unknown
            // names are cut to 40 characters in the error.
            const std::string_view name = trim(line.substr(1, line.size() - 2));
            if (equalsIgnoringCase(name, "Interface")) {
                section = Section::Interface;
                if (++interfaces > 1) return malformed(number, "a second [Interface] section");
            } else if (equalsIgnoringCase(name, "Peer")) {
                section = Section::Peer;
                // Each [Peer] header starts a new entry, and later keys fill peers.back().
                peers.push_back(PeerSection{.line = number});
            } else {
                return malformed(number, "unknown section [" + std::string(name.substr(0, 40)) + "]");
            }
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return malformed(number, "not a section header nor a Key = Value line");
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (key.empty()) return malformed(number, "a value without a key");
        // A Key = Value line before any header fails here.
        if (section == Section::None) return malformed(number, "a setting before the first section");
        // Cut to 40 characters for the notes that echo keys that are not used.
        const std::string shownKey(key.substr(0, 40));

        if (section == Section::Interface) {
            if (equalsIgnoringCase(key, "PrivateKey")) {
                if (!isKeyText(value)) return malformed(number, "PrivateKey is not a WireGuard key (44 characters of base64)");
                // A later PrivateKey line replaces an earlier one.
                privateKey = std::string(value);
            } else if (equalsIgnoringCase(key, "Address")) {
                // Address may repeat or hold several items; all are validated and kept in order,
                // and only the first becomes TunnelIP.
                for (std::string_view item : listItems(value)) {
                    if (!parseAddressItem(item)) return malformed(number, "Address \"" + std::string(item.substr(0, 60)) + "\" is not an address");
                    addresses.push_back(item);
                }
            } else if (equalsIgnoringCase(key, "DNS")) {
                ignore("DNS (" + joined(listItems(value)) + "): not used; name lookups do not go through the tunnel");
            } else if (equalsIgnoringCase(key, "MTU")) {
                // Compared as text after trimming: "1420" passes silently, while any other value,
                // even "01420", is noted.
                if (value != "1420") ignore("MTU " + std::string(value.substr(0, 20)) + ": not used; the tunnel's MTU is 1420");
            } else if (equalsIgnoringCase(key, "ListenPort")) {
                ignore("ListenPort: not used; the system picks the port");
            } else if (equalsIgnoringCase(key, "PreUp") || equalsIgnoringCase(key, "PostUp") ||
                       equalsIgnoringCase(key, "PreDown") || equalsIgnoringCase(key, "PostDown")) {
                ignore(shownKey + ": not run");
            } else {
                ignore(shownKey + ": not used");
            }
            continue;
        }

        // section is Peer here, and each Peer header pushed an entry, so back() exists.
        PeerSection& peer = peers.back();
        if (equalsIgnoringCase(key, "PublicKey")) {
            if (!isKeyText(value)) return malformed(number, "PublicKey is not a WireGuard key (44 characters of base64)");
            peer.publicKey = std::string(value);
        } else if (equalsIgnoringCase(key, "PresharedKey")) {
            if (!isKeyText(value)) return malformed(number, "PresharedKey is not a WireGuard key (44 characters of base64)");
            peer.presharedKey = std::string(value);
        } else if (equalsIgnoringCase(key, "Endpoint")) {
            if (!isEndpointText(value)) return malformed(number, "Endpoint \"" + std::string(value.substr(0, 80)) + "\" is not host:port");
            peer.endpoint = std::string(value);
        } else if (equalsIgnoringCase(key, "AllowedIPs")) {
            for (std::string_view item : listItems(value)) {
                if (!parseAddressItem(item)) return malformed(number, "AllowedIPs \"" + std::string(item.substr(0, 60)) + "\" is not an address prefix");
                // AllowedIPs lines in one peer add up, while repeated PublicKey, PresharedKey and
                // Endpoint lines overwrite earlier ones.
                peer.allowedIps.push_back(item);
            }
            // Set even when the value lists nothing, so an empty AllowedIPs counts as narrower
            // than everything.
            peer.hasAllowedIps = true;
        } else if (equalsIgnoringCase(key, "PersistentKeepalive")) {
            // 25 matches the fixed keepalive interval, so it is not noted.
            if (value != "25") ignore("PersistentKeepalive " + std::string(value.substr(0, 20)) + ": not used; keepalives go every 25 s");
        } else {
            ignore(shownKey + ": not used");
        }
    }

    // These errors carry no line number; the two peer errors below name the line of the first
    // [Peer] header.
    if (interfaces == 0) return fail("no [Interface] section");
    if (privateKey.empty()) return fail("the [Interface] section has no PrivateKey");
    if (addresses.empty()) return fail("the [Interface] section has no Address");
    if (peers.empty()) return fail("no [Peer] section");
    // Only the first [Peer] is used; any later ones only produce a note.
    const PeerSection& peer = peers.front();
    if (peer.publicKey.empty()) return malformed(peer.line, "the [Peer] section has no PublicKey");
    if (peer.endpoint.empty()) return malformed(peer.line, "the [Peer] section has no Endpoint");

    WgQuickImport result;
    result.config = current;
    result.config.PrivateKey = privateKey;
    result.config.PeerPublicKey = peer.publicKey;
    result.config.PresharedKey = peer.presharedKey;
    result.config.Endpoint = peer.endpoint;
    const std::string_view first = addresses.front();
    result.config.TunnelIP = std::string(first.substr(0, first.find('/')));

    // This line names the private key without showing it.
    result.taken.push_back("PrivateKey: taken");
    if (!peer.presharedKey.empty()) result.taken.push_back("PresharedKey: taken");
    result.taken.push_back("PeerPublicKey: " + peer.publicKey);
    result.taken.push_back("Endpoint: " + peer.endpoint);
    result.taken.push_back("TunnelIP: " + result.config.TunnelIP);

    if (peers.size() > 1) {
        // Inserted at the front, so the peer-count note comes first.
        ignored.insert(ignored.begin(), std::to_string(peers.size()) + " peers: only the first (line " +
                                            std::to_string(peer.line) + ") is used");
    }
    if (addresses.size() > 1) {
        ignored.push_back("Address " + joined(addresses) + ": only " + result.config.TunnelIP + " is used");
    }
    // The one peer takes every destination of the tunnel address's family.
    const bool v6 = result.config.TunnelIP.find(':') != std::string::npos;
    bool everything = !peer.hasAllowedIps;
    for (std::string_view item : peer.allowedIps) {
        auto prefix = parseAddressItem(item);
        // isV4() != v6 holds exactly when the prefix's family matches the tunnel address's.
        if (prefix && prefix->length == 0 && prefix->address.isV4() != v6) everything = true;
    }
    if (!everything) {
        ignored.push_back("AllowedIPs " + joined(peer.allowedIps) + ": narrower than everything; every " +
                          (v6 ? "IPv6" : "IPv4") + " destination goes through the tunnel");
    }
    result.ignored = std::move(ignored);
    // Whatever the file repeats elsewhere, the lines shown never hold a
    // secret key.
    for (auto* shown : {&result.taken, &result.ignored}) {
        for (std::string& line : *shown) {
            // Both keys are searched in every taken and ignored line; a preshared key the file
            // left unset is skipped.
            for (const std::string* secret : {static_cast<const std::string*>(&privateKey), &peer.presharedKey}) {
                if (secret->empty()) continue;
                // The search resumes at the replacement text, which is too short to hold a key, so
                // every copy of the key is replaced.
                for (std::size_t at = line.find(*secret); at != std::string::npos; at = line.find(*secret, at)) {
                    line.replace(at, secret->size(), "(hidden)");
                }
            }
        }
    }
    return result;
}

}  // namespace orvo

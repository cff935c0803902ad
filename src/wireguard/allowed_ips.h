// Allowed IPs: which peer an address belongs to, by longest prefix. Used for
// outbound routing (destination -> peer) and inbound source filtering (a
// decrypted packet's source must map back to the peer it came from).
//
// One hash table keyed by (family, length, masked address) plus, per family,
// the set of prefix lengths in use; a lookup probes the lengths in use from
// longest to shortest. With the handful of prefixes a client has this costs
// one or two probes.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "wireguard/endpoint.h"

namespace orvo::wg {

template <typename Owner>
class AllowedIps {
public:
    // Adds a prefix (masked first); an existing equal prefix changes owner.
    void insert(const IpPrefix& prefix, Owner* owner) {
        cacheValid_ = false;
        const IpPrefix p{maskAddress(prefix.address, prefix.length), prefix.length};
        auto [it, added] = table_.try_emplace(keyOf(p.address, p.length), Entry{p, owner});
        if (!added) {
            it->second.owner = owner;
            return;
        }
        lengths(p.address.family).set(p.length);
        ++counts(p.address.family)[p.length];
    }

    // Removes a prefix if that owner holds it.
    bool remove(const IpPrefix& prefix, Owner* owner) {
        cacheValid_ = false;
        const IpPrefix p{maskAddress(prefix.address, prefix.length), prefix.length};
        auto it = table_.find(keyOf(p.address, p.length));
        if (it == table_.end() || it->second.owner != owner) return false;
        table_.erase(it);
        release(p);
        return true;
    }

    void removeByOwner(Owner* owner) {
        cacheValid_ = false;
        for (auto it = table_.begin(); it != table_.end();) {
            if (it->second.owner == owner) {
                release(it->second.prefix);
                it = table_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void clear() {
        cacheValid_ = false;
        table_.clear();
        v4Lengths_.reset();
        v6Lengths_.reset();
        v4Counts_.fill(0);
        v6Counts_.fill(0);
    }

    // The owner of the longest prefix that holds the address, or null. The
    // last answer is kept: a tunnel's packets mostly go to and come from the
    // same few addresses.
    Owner* lookup(const IpAddress& address) const {
        if (cacheValid_ && cachedAddress_ == address) return cachedOwner_;
        Owner* owner = search(address);
        cachedAddress_ = address;
        cachedOwner_ = owner;
        cacheValid_ = true;
        return owner;
    }

    // The prefixes of one owner, IPv4 before IPv6, then by address and length.
    std::vector<IpPrefix> entriesFor(const Owner* owner) const {
        std::vector<IpPrefix> out;
        for (const auto& [key, entry] : table_) {
            if (entry.owner == owner) out.push_back(entry.prefix);
        }
        std::sort(out.begin(), out.end(), [](const IpPrefix& a, const IpPrefix& b) {
            if (a.address.family != b.address.family) return a.address.isV4();
            const int c = std::memcmp(a.address.bytes.data(), b.address.bytes.data(), 16);
            if (c != 0) return c < 0;
            return a.length < b.length;
        });
        return out;
    }

    std::size_t size() const noexcept { return table_.size(); }

private:
    Owner* search(const IpAddress& address) const {
        const auto& present = address.isV4() ? v4Lengths_ : v6Lengths_;
        if (present.none()) return nullptr;
        for (int length = static_cast<int>(address.bitLength()); length >= 0; --length) {
            if (!present.test(static_cast<std::size_t>(length))) continue;
            auto it = table_.find(keyOf(maskAddress(address, static_cast<unsigned>(length)),
                                        static_cast<std::uint8_t>(length)));
            if (it != table_.end()) return it->second.owner;
        }
        return nullptr;
    }

    struct Key {
        std::uint8_t bytes[16];
        std::uint8_t length;
        std::uint8_t family;
        friend bool operator==(const Key& a, const Key& b) noexcept {
            return a.length == b.length && a.family == b.family && std::memcmp(a.bytes, b.bytes, 16) == 0;
        }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            std::uint64_t a, b;
            std::memcpy(&a, k.bytes, 8);
            std::memcpy(&b, k.bytes + 8, 8);
            std::uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (h_shift(a)));
            h ^= (static_cast<std::uint64_t>(k.length) << 8 | k.family) * 0xBF58476D1CE4E5B9ull;
            return static_cast<std::size_t>(h ^ (h >> 29));
        }
        static std::uint64_t h_shift(std::uint64_t v) noexcept { return (v << 6) + (v >> 2); }
    };
    struct Entry {
        IpPrefix prefix;
        Owner* owner;
    };

    static Key keyOf(const IpAddress& masked, std::uint8_t length) noexcept {
        Key k;
        std::memcpy(k.bytes, masked.bytes.data(), 16);
        k.length = length;
        k.family = static_cast<std::uint8_t>(masked.family);
        return k;
    }

    std::bitset<129>& lengths(IpAddress::Family f) { return f == IpAddress::Family::V4 ? v4Lengths_ : v6Lengths_; }
    std::array<std::uint32_t, 129>& counts(IpAddress::Family f) {
        return f == IpAddress::Family::V4 ? v4Counts_ : v6Counts_;
    }
    void release(const IpPrefix& p) {
        if (--counts(p.address.family)[p.length] == 0) lengths(p.address.family).reset(p.length);
    }

    std::unordered_map<Key, Entry, KeyHash> table_;
    std::bitset<129> v4Lengths_, v6Lengths_;
    std::array<std::uint32_t, 129> v4Counts_{}, v6Counts_{};
    mutable bool cacheValid_ = false;
    mutable IpAddress cachedAddress_;
    mutable Owner* cachedOwner_ = nullptr;
};

}  // namespace orvo::wg

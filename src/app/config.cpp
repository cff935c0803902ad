/*
 * Converts the configuration record to and from JSON text. Encoding is written by hand from the
 * kMembers table, with every string passed through appendJsonString. Decoding runs the nlohmann
 * SAX parser with ConfigReader, which maps top-level keys to record fields through fieldForKey and
 * stores only string values, without building a document tree. loadConfig and saveConfig add
 * size-limited reading and owner-only writing, and saving wipes the encoded text afterwards.
 */
#include "app/config.h"

#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>

#include "core/secret.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace orvo {
namespace {

// The real file is a few hundred bytes; anything near this is not ours.
constexpr std::size_t kMaxConfigBytes = 1 << 20;
// Deeper nesting than this is refused rather than walked.
constexpr std::size_t kMaxNesting = 10000;

// Ties a JSON key to the record field it fills, as a pointer to member, so one table serves both
// encoding and decoding.
struct Member {
    std::string_view key;
    std::string Config::*field;
};

// The table's order is the written order. PresharedKey comes last, so leaving it out keeps the
// seven-member form.
constexpr std::array<Member, 8> kMembers{{
    {"PrivateKey", &Config::PrivateKey},
    {"PeerPublicKey", &Config::PeerPublicKey},
    {"Endpoint", &Config::Endpoint},
    {"TunnelIP", &Config::TunnelIP},
    {"ServerIP", &Config::ServerIP},
    {"ServerPort", &Config::ServerPort},
    {"Mode", &Config::Mode},
    {"PresharedKey", &Config::PresharedKey},  // written only when not empty
}};

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t n = validUtf8SequenceLength(text, i);
            if (n == 0) {
                out.append("\\ufffd");
                ++i;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        ++i;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '<': case '>': case '&':
                out.append("\\u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
                break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// Case-insensitive key comparison as a JSON decoder that folds case does it:
// ASCII letters, plus the two non-ASCII characters that fold to letters in
// our keys (U+017F long s, U+212A Kelvin sign).
std::string foldKey(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(key[i]);
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            out.push_back('s');
            i += 1;
        } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
            out.push_back('k');
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// The exact match is tried first, then the folded one, so "privatekey" and "PRIVATEKEY" both reach
// PrivateKey. A null result marks a member to skip.
std::string Config::*fieldForKey(std::string_view key) {
    for (const auto& member : kMembers) {
        if (member.key == key) return member.field;
    }
    const std::string folded = foldKey(key);
    for (const auto& member : kMembers) {
        if (foldKey(member.key) == folded) return member.field;
    }
    return nullptr;
}

// Walks the document once without building it: only the top-level members
// that name our fields are looked at, everything else is skipped.
class ConfigReader : public nlohmann::json_sax<nlohmann::json> {
public:
    // Filled member by member as the parse goes.
    Config config;
    // The first refusal's message; left empty when the parser itself stopped.
    std::string error;

    // Null passes no kind, so scalar() accepts it and the field keeps its value.
    bool null() override { return scalar(nullptr); }
    bool boolean(bool) override { return scalar("a boolean"); }
    bool number_integer(number_integer_t) override { return scalar("a number"); }
    bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
    bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
    bool binary(binary_t&) override { return scalar("binary data"); }

    bool string(string_t& value) override {
        // A bare string at the top level is not an object.
        if (depth_ == 0) return refuse("config.json: not a JSON object");
        // Only top-level strings under one of our keys are stored, so a later duplicate overwrites
        // an earlier one. Strings nested deeper are passed over.
        if (depth_ == 1 && field_ != nullptr) config.*field_ = std::move(value);
        return true;
    }

    bool start_object(std::size_t) override { return open("an object"); }
    bool start_array(std::size_t) override {
        // A top-level array is refused here, while a top-level object opens depth 1.
        if (depth_ == 0) return refuse("config.json: not a JSON object");
        return open("an array");
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (depth_ == 1) {
            field_ = fieldForKey(name);
            fieldKey_ = name;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // An earlier message, if one is set, is kept.
        if (error.empty()) error = std::string("config.json: ") + ex.what();
        return false;
    }

private:
    bool refuse(std::string text) {
        error = std::move(text);
        return false;
    }

    // A non-string value: an error where it fills one of our fields.
    bool scalar(const char* kind) {
        if (depth_ == 0) return refuse("config.json: not a JSON object");
        if (depth_ == 1 && field_ != nullptr && kind != nullptr) {
            return refuse("config.json: member \"" + fieldKey_ + "\" holds " + kind + ", not a string");
        }
        return true;
    }

    bool open(const char* kind) {
        // An object or array as the value of one of our keys is refused. Under an unknown key it
        // is entered and skipped.
        if (depth_ == 1 && field_ != nullptr) {
            return refuse("config.json: member \"" + fieldKey_ + "\" holds " + kind + ", not a string");
        }
        // Depth counts open containers, so the top-level object is depth 1.
        if (++depth_ > kMaxNesting) return refuse("config.json: nesting too deep");
        return true;
    }

    bool close() {
        // Closing the top-level object brings depth back to 0.
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    std::string Config::*field_ = nullptr;
    std::string fieldKey_;
};

}  // namespace

std::string encodeConfig(const Config& config) {
    std::string out;
    out.reserve(256);
    out.push_back('{');
    bool first = true;
    for (const auto& member : kMembers) {
        // An empty PresharedKey is left out. The first flag then keeps the commas right whichever
        // members are written.
        if (member.field == &Config::PresharedKey && config.PresharedKey.empty()) continue;
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, member.key);
        out.push_back(':');
        appendJsonString(out, config.*member.field);
    }
    out.push_back('}');
    return out;
}

Result<Config> decodeConfig(std::string_view json) {
    try {
        // Invalid UTF-8 inside strings reads as U+FFFD rather than failing
        // the whole file; outside strings it is a syntax error either way.
        const std::string text = replaceInvalidUtf8(json);
        ConfigReader reader;
        // Strict mode (true) requires one whole value with nothing after it. The last argument
        // (false) leaves comments unaccepted.
        const bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true, false);
        // A false result with no message of ours gets the generic text.
        if (!ok) return fail(reader.error.empty() ? std::string("config.json: invalid JSON") : reader.error);
        return reader.config;
    } catch (const std::bad_alloc&) {
        // Caught before std::exception so the message names the lack of memory.
        return fail("config.json: out of memory while reading");
    } catch (const std::exception& ex) {
        return fail(std::string("config.json: ") + ex.what());
    }
}

Result<Config> loadConfig(const std::string& path) {
    // A file larger than kMaxConfigBytes fails here, and its error is passed on unchanged.
    auto bytes = readWholeFile(path, kMaxConfigBytes);
    if (!bytes) return std::unexpected(bytes.error());
    return decodeConfig(*bytes);
}

Status saveConfig(const Config& config, const std::string& path) {
    std::string bytes = encodeConfig(config);
    Status written = writeOwnerOnlyFile(path, bytes);
    // The encoded text holds the private key.
    wipeMemory(bytes.data(), bytes.size());
    // The status is returned only after the wipe, so a failed write still clears the copy.
    return written;
}

}  // namespace orvo

/*
 * Drives SocksRequestReader as a state machine. Each take() checks that the field has exactly the
 * length asked for, records what it carries, and sets the next stage and length through expect().
 * SOCKS4 runs command, port, address, then user id bytes up to a zero. SOCKS5 runs method count,
 * methods, header, then address or name length, then port. finish() joins host and port into
 * target() and sets Done, so any later take() returns Close.
 */
#include "access/socks_request.h"

#include "core/ip_endpoint.h"

namespace orvo {
namespace {

// Most significant byte first: the bytes 0x1F 0x90 give 8080.
std::uint16_t bigEndian16(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::string dottedQuad(std::span<const std::uint8_t> bytes) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
}

}  // namespace

SocksRequestReader::Next SocksRequestReader::expect(Stage stage, std::size_t bytes) {
    stage_ = stage;
    wanted_ = bytes;
    return Next::Read;
}

SocksRequestReader::Next SocksRequestReader::expectPort() { return expect(Stage::Socks5Port, 2); }

SocksRequestReader::Next SocksRequestReader::finish() {
    target_ = host_ + ":" + std::to_string(port_);
    stage_ = Stage::Done;
    wanted_ = 0;
    return Next::Connect;
}

SocksRequestReader::Next SocksRequestReader::take(std::span<const std::uint8_t> field) {
    // A field of the wrong length, or any field after the request ended, refuses the stream and
    // leaves wanted() at 0.
    if (stage_ == Stage::Done || field.size() != wanted_) {
        stage_ = Stage::Done;
        wanted_ = 0;
        return Next::Close;
    }
    switch (stage_) {
        case Stage::Version:
            version_ = field[0];
            if (version_ == 4) return expect(Stage::Socks4Command, 1);
            if (version_ == 5) return expect(Stage::Socks5MethodCount, 1);
            stage_ = Stage::Done;
            wanted_ = 0;
            return Next::Close;

        case Stage::Socks4Command:  // not examined: every request is a connect
            return expect(Stage::Socks4Port, 2);
        case Stage::Socks4Port:
            port_ = bigEndian16(field);
            return expect(Stage::Socks4Address, 4);
        case Stage::Socks4Address:
            // 0.0.0.x is dialled as it stands: no name follows the user id.
            host_ = dottedQuad(field);
            return expect(Stage::Socks4UserId, 1);
        case Stage::Socks4UserId:  // discarded, byte by byte, with no limit
            // A non-zero byte keeps the stage and its length of one, so the caller reads the next
            // byte.
            if (field[0] != 0) return Next::Read;
            return finish();

        case Stage::Socks5MethodCount:
            // The methods offered are read and ignored: no authentication is
            // chosen whatever the client offers.
            if (field[0] == 0) {
                // With no methods offered, the method list is skipped and the header is asked for
                // at once. expect()'s Read is dropped in favour of SendMethodChoice.
                expect(Stage::Socks5Header, 4);
                return Next::SendMethodChoice;
            }
            // The count, from 1 to 255, becomes the length of the method list, within
            // kSocksLongestField.
            return expect(Stage::Socks5Methods, field[0]);
        case Stage::Socks5Methods:
            expect(Stage::Socks5Header, 4);
            return Next::SendMethodChoice;
        case Stage::Socks5Header:
            // Version, command and reserved byte are not examined; every
            // command is handled as a connect.
            addressType_ = field[3];
            if (addressType_ == 1) return expect(Stage::Socks5Address, 4);
            if (addressType_ == 3) return expect(Stage::Socks5NameLength, 1);
            if (addressType_ == 4) return expect(Stage::Socks5Address, 16);
            // An unknown address type leaves the host empty and goes straight to the port, so the
            // target becomes ":80" for port 80.
            host_.clear();
            return expectPort();
        case Stage::Socks5NameLength:
            host_.clear();
            // A zero-length name also gives an empty host, since wanted() is never 0 while a field
            // is expected.
            if (field[0] == 0) return expectPort();
            return expect(Stage::Socks5Address, field[0]);
        case Stage::Socks5Address:
            if (addressType_ == 1) {
                host_ = dottedQuad(field);
            } else if (addressType_ == 4) {
                // Brackets keep the address's own colons apart from the ":port" that finish()
                // appends.
                host_ = "[" + formatIpAddress(IpAddress::fromV6Bytes(field.data())) + "]";
            } else {
                // The name's bytes are copied as they stand.
                host_.assign(reinterpret_cast<const char*>(field.data()), field.size());
            }
            return expectPort();
        case Stage::Socks5Port:
            port_ = bigEndian16(field);
            return finish();

        case Stage::Done:
            break;
    }
    return Next::Close;
}

}  // namespace orvo

// Asks libgcrypt for very strong random bytes again and again for SECONDS
// (each such request makes its entropy gatherer poll the whole system), then
// prints "polls N".
//
//   entropy_poll SECONDS
#include <gcrypt.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/crypto_init.h"

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (auto crypto = orvo::initCrypto(); !crypto) {
        std::printf("crypto: %s\n", crypto.error().message.c_str());
        return 1;
    }
    std::array<unsigned char, 32> bytes{};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long polls = 0;
    while (std::chrono::steady_clock::now() < end) {
        gcry_randomize(bytes.data(), bytes.size(), GCRY_VERY_STRONG_RANDOM);
        ++polls;
    }
    std::printf("polls %ld\n", polls);
    return 0;
}

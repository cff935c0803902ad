#include "core/crypto_init.h"

#include <gcrypt.h>

#include <cstdarg>
#include <mutex>
#include <string>

namespace orvo {
namespace {

// libgcrypt's own log lines (on Windows a "diskperf" note at start-up) are
// not for the user's console.
void quietLog(void*, int, const char*, va_list) {}

}  // namespace

Status initCrypto() {
    static std::once_flag once;
    static Status result;
    std::call_once(once, [] {
        gcry_set_log_handler(quietLog, nullptr);
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
            result = fail(std::string("libgcrypt is older than ") + GCRYPT_VERSION);
            return;
        }
        // Keys live in our own self-wiping buffers; gcrypt's locked secure
        // heap needs privileges we do not have and is not relied on.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        result = {};
    });
    return result;
}

}  // namespace orvo

/*
 * Hashes a string with SipHash under a key that is drawn on the first call and shared by every
 * later one. Hash values therefore differ from run to run and must not be stored or sent
 * elsewhere.
 */
#include "platform/foundation/KeyedHash.h"

#include <sodium/crypto_shorthash_siphash24.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Key {
    unsigned char bytes[crypto_shorthash_siphash24_KEYBYTES];
    Key() {
        std::size_t filled = 0;
        while (filled < sizeof bytes) {
            // The kernel may return fewer bytes than asked for, or be interrupted by a signal, so
            // each pass asks only for the rest: 10 of 16 bytes filled leave 6.
            const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
            if (got > 0) {
                filled += static_cast<std::size_t>(got);
            } else if (got < 0 && errno != EINTR) {
                // Without a secret the maps would fall back to a hash anyone
                // can aim at; no process runs that way.
                std::abort();
            }
        }
    }
};

const Key& processKey() {
    // A local static is initialised once even when several threads arrive here together.
    static const Key key;
    return key;
}

}  // namespace

std::size_t KeyedStringHash::operator()(std::string_view key) const noexcept {
    unsigned char out[crypto_shorthash_siphash24_BYTES];
    crypto_shorthash_siphash24(out, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                               processKey().bytes);
    std::uint64_t hash;
    std::memcpy(&hash, out, sizeof hash);
    return static_cast<std::size_t>(hash);
}

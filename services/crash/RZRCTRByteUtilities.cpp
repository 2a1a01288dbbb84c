/*
 * Formats digests, UUIDs and version names as strings for crash records. The four hash functions
 * differ only in algorithm and input type and all end in digestHex, so its null and failure
 * handling applies to each of them.
 */
#include "services/crash/RZRCTRByteUtilities.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "platform/foundation/UUID.h"
#include "services/core/RZRReruzeraVersion.h"
#include "services/crash/RZRCTRHex.h"

namespace {

std::optional<std::string> digestHex(const EVP_MD* type, const void* bytes, std::uint32_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // A null pointer is hashed as zero bytes whatever length says, and kEmpty gives EVP_Digest a
    // valid address for that case.
    static const unsigned char kEmpty = 0;
    if (EVP_Digest(bytes ? bytes : &kEmpty, bytes ? length : 0, digest, &size, type, nullptr) !=
        1) {
        return std::nullopt;
    }
    // The extra character leaves room for a terminator and is cut off again below, so a 20-byte
    // SHA-1 digest yields a string of exactly 40.
    std::string hex(2 * size + 1, '\0');
    RZRCTRSafeHexToString(digest, size, hex.data());
    hex.resize(2 * size);
    return hex;
}

}  // namespace

std::optional<std::string> RZRCTRGenerateSHA1HexString(const void* bytes, std::uint32_t length) {
    return digestHex(EVP_sha1(), bytes, length);
}

std::optional<std::string> RZRCTRHashNSData(const Data& data) {
    return RZRCTRGenerateSHA1HexString(data.data(), static_cast<std::uint32_t>(data.size()));
}

std::optional<std::string> RZRCTRGenerateSHA256HexString(const void* bytes, std::uint32_t length) {
    return digestHex(EVP_sha256(), bytes, length);
}

std::optional<std::string> RZRCTR256HashNSData(const Data& data) {
    return RZRCTRGenerateSHA256HexString(data.data(), static_cast<std::uint32_t>(data.size()));
}

void RZRCTREnumerateByteRangesOfNSDataUsingBlock(
    const Data& data,
    const std::function<void(const std::uint8_t* bytes, RZRCTRByteRange range, bool* stop)>&
        block) {
    // Calling an empty std::function would throw. Empty data still reaches the block, with the
    // range (0, 0).
    if (!block) return;
    bool stop = false;
    block(data.data(), RZRCTRByteRange{0, data.size()}, &stop);
}

std::string RZRCTRGenerateUUID() {
    return randomUUIDString();
}

std::string RZRCTRUUIDToNSString(const std::uint8_t* uuid) {
    if (!uuid) return {};
    // Holds 32 digits and the NUL at which the conversion to std::string stops.
    char hex[33];
    RZRCTRSafeHexToString(uuid, 16, hex);
    return hex;
}

std::string RZRCTRSDKVersion() {
    return RZRReruzeraVersion();
}

std::string RZRCTRSDKGeneratorName() {
    return "Crashtrace macOS SDK/" + RZRCTRSDKVersion();
}

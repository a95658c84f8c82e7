#include "keys.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "files.hpp"

namespace bootimg {

namespace {

// The DER bytes in front of the key in OpenSSL's two forms (RFC 8410).
constexpr std::uint8_t kPrivatePrefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                           0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::uint8_t kPublicPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                          0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// The DER bytes of a PEM block labelled `label`; empty when there is none.
std::vector<std::uint8_t> pem_block(std::string_view text, std::string_view label) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    const auto b = text.find(begin);
    if (b == std::string_view::npos) return {};
    const auto e = text.find(end, b);
    if (e == std::string_view::npos) return {};
    std::string body;
    for (char c : text.substr(b + begin.size(), e - b - begin.size()))
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
    std::vector<std::uint8_t> der(body.size());
    std::size_t n = 0;
    if (sodium_base642bin(der.data(), der.size(), body.data(), body.size(), nullptr, &n, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    der.resize(n);
    return der;
}

template <std::size_t N>
bool take(std::span<const std::uint8_t> der, const std::uint8_t (&prefix)[N],
          std::array<std::uint8_t, 32>& out) {
    if (der.size() != N + 32 || !std::equal(prefix, prefix + N, der.begin())) return false;
    std::copy(der.begin() + N, der.end(), out.begin());
    return true;
}

template <std::size_t N>
bool read_key(const std::string& path, std::string_view label, const std::uint8_t (&prefix)[N],
              std::array<std::uint8_t, 32>& out, std::string& error) {
    std::vector<std::uint8_t> data;
    if (!read_whole_file(path, data, error)) return false;
    if (data.size() == 32) {
        std::copy(data.begin(), data.end(), out.begin());
        return true;
    }
    if (take(data, prefix, out)) return true;
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (take(pem_block(text, label), prefix, out)) return true;
    error = path + ": not an Ed25519 " +
            (label == "PUBLIC KEY" ? "public" : "private") + " key (raw 32 bytes, DER or PEM)";
    return false;
}

}  // namespace

bool read_private_key(const std::string& path, Seed& seed, std::string& error) {
    return read_key(path, "PRIVATE KEY", kPrivatePrefix, seed, error);
}

bool read_public_key(const std::string& path, PublicKey& key, std::string& error) {
    return read_key(path, "PUBLIC KEY", kPublicPrefix, key, error);
}

PublicKey public_key_of(const Seed& seed) {
    PublicKey pk{};
    std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk.data(), sk, seed.data());
    sodium_memzero(sk, sizeof sk);
    return pk;
}

std::string private_key_pem(const Seed& seed) {
    std::uint8_t der[sizeof kPrivatePrefix + 32];
    std::memcpy(der, kPrivatePrefix, sizeof kPrivatePrefix);
    std::memcpy(der + sizeof kPrivatePrefix, seed.data(), 32);
    char b64[sodium_base64_ENCODED_LEN(sizeof der, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, der, sizeof der, sodium_base64_VARIANT_ORIGINAL);
    sodium_memzero(der, sizeof der);
    std::string pem = "-----BEGIN PRIVATE KEY-----\n" + std::string(b64) + "\n-----END PRIVATE KEY-----\n";
    sodium_memzero(b64, sizeof b64);
    return pem;
}

}  // namespace bootimg

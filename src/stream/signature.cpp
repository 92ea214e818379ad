/*
 * signature.cpp: what proves that a message comes from a holder of a
 * runner link's secret without sending the secret: HMAC-SHA256 over the
 * message's time and its body, compared in constant time.
 */
#include <stdio.h>
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "stream/stream.h"

// Recomputes rather than decodes: the signer feeds the time, a dot and the body to one MAC, and
// the check runs the same signer and compares the results. The dot ends the digits, so time 12
// with body "3x" signs "12.3x" while time 123 with body "x" signs "123.x".
int link_sign(const link_security *link, long long seconds, const char *body, size_t length,
              unsigned char mac[LINK_SIGNATURE_SIZE]) {
    if (!link || !link->secret || link->secret_length <= 0) return 0;
    // The longest long long takes 20 characters with its sign; the dot and the terminator make 22.
    char stamp[32];
    int stamp_length = snprintf(stamp, sizeof stamp, "%lld.", seconds);
    EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *context = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    char digest[] = "SHA256";
    // Length 0 has OpenSSL measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    size_t made = 0;
    int signed_ok =
        context &&
        EVP_MAC_init(context, (const unsigned char *)link->secret, (size_t)link->secret_length, params) &&
        EVP_MAC_update(context, (const unsigned char *)stamp, (size_t)stamp_length) &&
        EVP_MAC_update(context, (const unsigned char *)body, length) &&
        EVP_MAC_final(context, mac, &made, LINK_SIGNATURE_SIZE) && made == LINK_SIGNATURE_SIZE;
    // Both frees accept null, so a failed fetch or context needs no path of its own.
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(hmac);
    return signed_ok;
}

int link_signature_valid(const link_security *link, long long seconds, const char *body, size_t length,
                         const unsigned char given[LINK_SIGNATURE_SIZE]) {
    unsigned char mac[LINK_SIGNATURE_SIZE];
    // A link without a secret fails here, so no signature is valid for it.
    if (!link_sign(link, seconds, body, length, mac)) return 0;
    int same = CRYPTO_memcmp(mac, given, LINK_SIGNATURE_SIZE) == 0;
    // A plain memset of an array about to go out of scope could be optimized away.
    OPENSSL_cleanse(mac, sizeof mac);
    return same;
}

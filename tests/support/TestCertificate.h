// A certificate for the TLS tests, unit and end to end: made fresh in the test, never stored.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace riz_test {

// Which part a PEM file holds first; the server reads either (the demo writes the key first).
enum class PemOrder { certificateFirst, keyFirst };

// Writes a fresh self-signed certificate for "localhost", valid for an hour, and its RSA key
// into one PEM file at path (mode 0600), in the order given.
inline void writeSelfSignedPem(const std::string& path, PemOrder order) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    FILE* out = std::fopen(path.c_str(), "we");
    if (out) {
        if (order == PemOrder::keyFirst)
            PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        PEM_write_X509(out, cert);
        if (order == PemOrder::certificateFirst)
            PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(out);
        ::chmod(path.c_str(), 0600);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace riz_test

/*
 * Builds a two-level chain with OpenSSL: a self-signed P-256 authority, then a P-256 server
 * certificate signed by it, each with a random serial, validity from an hour back to a day ahead
 * and a SHA-256 signature. Handles are owned by unique_ptr with the Free deleter, every OpenSSL
 * failure becomes a runtime_error through fail, and generate turns both certificates and the
 * server key into PEM strings.
 */
#include "support/test_certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace zelkor::testing {
namespace {

// One deleter type with an overload per OpenSSL type, so a single Free serves every unique_ptr
// here.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Takes the oldest queued OpenSSL error for the message and clears the rest, so a later failure
// does not report a stale one; with an empty queue the text stays "no detail".
[[noreturn]] void fail(const char* what) {
    char text[256] = "no detail";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error(std::string("test certificate: ") + what + ": " + text);
}

// For calls that return 1 on success; any other value, zero or negative, fails.
void check(int ok, const char* what) {
    if (ok != 1) fail(what);
}

Key make_key() {
    Key key{EVP_EC_gen("P-256")};
    if (!key) fail("key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are set so "hash" and "keyid:always" can be computed from the keys; for
    // the authority both are the same certificate.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext{X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)};
    if (!ext) fail("certificate extension");
    // -1 appends after the extensions already added, keeping the order of the calls.
    check(X509_add_ext(cert, ext.get(), -1), "adding an extension");
}

// A certificate for `subject_key` named `common_name`, signed by `issuer_key`; `issuer` is null
// for the self-signed authority.
Cert make_cert(EVP_PKEY* subject_key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
    Cert cert{X509_new()};
    if (!cert) fail("X509_new");
    check(X509_set_version(cert.get(), X509_VERSION_3), "version");

    std::unique_ptr<BIGNUM, Free> serial{BN_new()};
    if (!serial) fail("BN_new");
    // 64 random bits; BN_RAND_TOP_ANY lets the top bit be zero, so the serial may come out
    // shorter.
    check(BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "serial");
    if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) fail("serial");

    // Valid from 3600 s before now to 86400 s after, so the certificate is usable at once even
    // with a small clock difference.
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) == nullptr)
        fail("validity");
    check(X509_set_pubkey(cert.get(), subject_key), "public key");

    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("zelkor tests"), -1, -1, 0),
          "subject");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0),
          "subject");
    // With no issuer the certificate names itself as issuer; the caller passes its own key as
    // issuer_key, which makes it self-signed.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");

    if (issuer == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
        // keyid:always takes the issuer's subject key identifier, which the authority branch adds.
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signed last, after every field and extension, since anything changed afterwards would not be
    // covered by the signature.
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) fail("signing");
    return cert;
}

template <class Write>
std::string to_pem(Write write) {
    std::unique_ptr<BIO, Free> bio{BIO_new(BIO_s_mem())};
    if (!bio) fail("BIO_new");
    check(write(bio.get()), "PEM encoding");
    char* data = nullptr;
    // The BIO keeps ownership of data; the string copies it before the BIO is freed on return.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificate TestCertificate::generate() {
    Key ca_key = make_key();
    Cert ca = make_cert(ca_key.get(), "zelkor test authority", nullptr, ca_key.get());
    Key server_key = make_key();
    // Signed with the authority's key and named under the authority's subject, so a client
    // trusting ca_pem accepts it.
    Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get());

    TestCertificate out;
    out.ca_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
    out.cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
    // No cipher and no password, so the PEM key is written unencrypted.
    out.key_pem = to_pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

}  // namespace zelkor::testing

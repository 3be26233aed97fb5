/*
 * Builds a self-signed root certificate in the constructor and uses its key to sign each server
 * certificate that issue() makes. Both kinds come from makeCertificate(), where a null issuer
 * selects the self-signed form. OpenSSL objects are held in unique_ptrs with their own free
 * functions, and results leave as PEM text, so callers manage no OpenSSL memory. A failed step
 * that goes through check() throws std::runtime_error.
 */
#pragma once
// A certificate authority made in memory at test time, for TLS peers: it issues server
// certificates for the names a test needs. Any thread; nothing is shared between objects.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace fennock::test {

// A private key and the certificate issued for it, both PEM.
struct CertifiedKey {
    std::string certificatePem;
    std::string keyPem;
};

// A self-signed certificate authority that issues server certificates.
class TestAuthority {
  public:
    // key_ is declared before certificate_ and so is ready when the certificate is made from it;
    // swapping the two members would break this.
    explicit TestAuthority(const std::string& name)
        : key_(newKey()), certificate_(makeCertificate(key_.get(), name, nullptr, nullptr, "")) {}

    std::string certificatePem() const { return toPem(certificate_.get()); }

    // A server certificate for the names and addresses of `subjectAltNames`
    // ("DNS:localhost,IP:127.0.0.1").
    CertifiedKey issue(const std::string& subjectAltNames) const {
        // Each certificate gets a new key of its own; the authority's key only signs.
        auto key = newKey();
        auto certificate = makeCertificate(key.get(), "Test server", certificate_.get(), key_.get(),
                                           subjectAltNames);
        return {toPem(certificate.get()), toPem(key.get())};
    }

  private:
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

    static void check(bool ok, const char* what) {
        if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
    }

    static Key newKey() {
        Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        check(key != nullptr, "key generation");
        return key;
    }

    static void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        // The context gives the extension code both certificates: "hash" is computed from the
        // subject's public key, and "keyid:always" copies the issuer's key identifier.
        X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        check(extension != nullptr, value);
        // X509_add_ext() stores a copy, so the extension made here is still ours to free.
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }

    // A certificate authority when `issuer` is null, else a server certificate it signs.
    static Certificate makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                                       EVP_PKEY* issuerKey, const std::string& subjectAltNames) {
        // One counter for the whole process, atomic so that authorities on different threads still
        // get distinct serial numbers.
        static std::atomic<long> serial{1};
        Certificate certificate(X509_new(), X509_free);
        X509* c = certificate.get();
        // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
        X509_set_version(c, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
        // Valid from one hour ago until 24 hours ahead, which tolerates a peer clock that is
        // slightly behind.
        X509_gmtime_adj(X509_getm_notBefore(c), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
        // The public key and subject come first: the key identifier and, for the root, the issuer
        // name are taken from them.
        X509_set_pubkey(c, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0);
        X509* signer = issuer ? issuer : c;
        X509_set_issuer_name(c, X509_get_subject_name(signer));
        if (!issuer) {
            addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
            addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
            addExtension(c, signer, NID_subject_key_identifier, "hash");
        } else {
            addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
            addExtension(c, signer, NID_key_usage, "critical,digitalSignature");
            addExtension(c, signer, NID_ext_key_usage, "serverAuth");
            addExtension(c, signer, NID_authority_key_identifier, "keyid:always");
            addExtension(c, signer, NID_subject_alt_name, subjectAltNames.c_str());
        }
        // Signing comes last because the signature covers all the fields above. X509_sign()
        // returns the signature's size, or zero on failure.
        check(X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
        return certificate;
    }

    template <class Write>
    static std::string pem(Write write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        check(write(bio.get()) == 1, "PEM");
        char* data = nullptr;
        // data points into the BIO's own memory, so the text is copied before bio is freed.
        long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }
    static std::string toPem(X509* certificate) {
        return pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
    }
    static std::string toPem(EVP_PKEY* key) {
        return pem([&](BIO* bio) {
            // Without a cipher the key is written unencrypted, so no passphrase is needed to load
            // it.
            return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        });
    }

    Key key_;
    Certificate certificate_;
};

}  // namespace fennock::test

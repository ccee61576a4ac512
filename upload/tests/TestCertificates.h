/*
 * Builds a throwaway key and a certificate signed with that same key, so a TLS server and client
 * can be tested without certificate files from outside. The constructor does all the generating,
 * and the other methods only hand the pair out, as OpenSSL contexts or as PEM files. The object
 * owns both handles and cannot be copied, since a copy would free them twice.
 */
#pragma once
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

// A self-signed certificate with a P-256 key, made for one test run.
struct TestCertificate {
    explicit TestCertificate(const std::string& dnsName) {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions
        // added below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
        // Starts a minute in the past, so the certificate is already valid when first used.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dnsName.c_str()),
                                   -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        std::string san = "DNS:" + dnsName;
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
        // X509_add_ext stores a copy, so ext is still ours to free.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
        ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
        // Signing comes last because the signature covers every field and extension set above.
        X509_sign(cert, key, EVP_sha256());
    }
    ~TestCertificate() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    // A server context presenting this certificate.
    SSL_CTX* ServerContext() const {
        // The context takes its own references to the certificate and key, so it may outlive this
        // object; the caller frees it.
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        return ctx;
    }
    // A client context that trusts this certificate only.
    SSL_CTX* ClientContext() const {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert);
        return ctx;
    }
    void WritePem(const std::string& certFile, const std::string& keyFile) const {
        FILE* f = std::fopen(certFile.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        f = std::fopen(keyFile.c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }

    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    static inline long serial = 1;
};

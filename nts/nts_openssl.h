// OpenSSL, loaded when the first NTS operation needs it.
//
// Most programs that embed the engine never ask for NTS, and a tool that
// runs once (ntp-query) spends more time mapping and relocating libssl and
// libcrypto at its start than on a whole plain request. So nothing here
// links OpenSSL: the first NTS operation opens libssl.so.3 with dlopen and
// takes the functions below from it, and a program that never asks for NTS
// never loads it. The prototypes come from OpenSSL's own headers (decltype),
// so a wrong signature does not compile. Private to nts/.
//
// Calls go through the table, never to OpenSSL's names directly: a direct
// call would bring the library back into every program's link (the tests
// check that the archive names none of them). OpenSSL's function-like
// macros expand to direct calls, so their few uses here call what they
// expand to (SSL_CTX_ctrl, SSL_ctrl, BIO_ctrl) through the table instead.
#ifndef VELNAR_NTS_OPENSSL_H
#define VELNAR_NTS_OPENSSL_H

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstddef>

#define NTS_OPENSSL_FUNCTIONS(X)                                                                                       \
    X(OpenSSL_version_num)                                                                                             \
    X(ERR_clear_error)                                                                                                 \
    X(ERR_peek_error)                                                                                                  \
    X(ERR_error_string_n)                                                                                              \
    X(EVP_CIPHER_fetch)                                                                                                \
    X(EVP_CIPHER_CTX_new)                                                                                              \
    X(EVP_CIPHER_CTX_free)                                                                                             \
    X(EVP_CIPHER_CTX_set_padding)                                                                                      \
    X(EVP_EncryptInit_ex2)                                                                                             \
    X(EVP_EncryptUpdate)                                                                                               \
    X(BIO_s_mem)                                                                                                       \
    X(BIO_new)                                                                                                         \
    X(BIO_free)                                                                                                        \
    X(BIO_read)                                                                                                        \
    X(BIO_write)                                                                                                       \
    X(BIO_ctrl)                                                                                                        \
    X(X509_STORE_new)                                                                                                  \
    X(X509_STORE_free)                                                                                                 \
    X(X509_STORE_up_ref)                                                                                               \
    X(X509_STORE_set_default_paths)                                                                                    \
    X(X509_VERIFY_PARAM_set1_ip_asc)                                                                                   \
    X(X509_VERIFY_PARAM_set_hostflags)                                                                                 \
    X(X509_verify_cert_error_string)                                                                                   \
    X(TLS_client_method)                                                                                               \
    X(SSL_CTX_new)                                                                                                     \
    X(SSL_CTX_free)                                                                                                    \
    X(SSL_CTX_ctrl)                                                                                                    \
    X(SSL_CTX_load_verify_locations)                                                                                   \
    X(SSL_CTX_set_cert_store)                                                                                          \
    X(SSL_CTX_set_verify)                                                                                              \
    X(SSL_new)                                                                                                         \
    X(SSL_free)                                                                                                        \
    X(SSL_ctrl)                                                                                                        \
    X(SSL_set_alpn_protos)                                                                                             \
    X(SSL_get0_alpn_selected)                                                                                          \
    X(SSL_get0_param)                                                                                                  \
    X(SSL_set1_host)                                                                                                   \
    X(SSL_set_bio)                                                                                                     \
    X(SSL_set_connect_state)                                                                                           \
    X(SSL_do_handshake)                                                                                                \
    X(SSL_get_error)                                                                                                   \
    X(SSL_get_verify_result)                                                                                           \
    X(SSL_read_ex)                                                                                                     \
    X(SSL_write_ex)                                                                                                    \
    X(SSL_shutdown)                                                                                                    \
    X(SSL_export_keying_material)

struct NtsOpenSsl {
#define NTS_OPENSSL_MEMBER(name) decltype(&::name) name;
    NTS_OPENSSL_FUNCTIONS(NTS_OPENSSL_MEMBER)
#undef NTS_OPENSSL_MEMBER
};

// The table, loaded on the first call (from any thread, once), or null when
// this system has no usable OpenSSL 3. Never unloaded.
const NtsOpenSsl *nts_openssl();

// Why nts_openssl() gave null, for the request's failure detail; "" when it
// did not.
const char *nts_openssl_failure();

// Compares two byte strings in time that does not depend on where they
// differ (the Unique Identifier of a reply is checked with it).
bool nts_equal_secret(const void *a, const void *b, size_t size);

#endif

#include "nts/nts_openssl.h"

#include "nts/nts.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The SONAME of OpenSSL 3's TLS library; it brings libcrypto.so.3 with it,
// and dlsym on its handle finds libcrypto's functions too. Loaded by the
// dynamic linker's own search, as a DT_NEEDED entry would be.
constexpr char OPENSSL_SSL_LIBRARY[] = "libssl.so.3";
constexpr unsigned long OPENSSL_VERSION_3 = 0x30000000UL;

struct Loaded {
    std::once_flag once;
    NtsOpenSsl table{};
    bool ok = false;
    char failure[256] = {};
};

Loaded loaded;

void load()
{
    void *library = dlopen(OPENSSL_SSL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = dlerror();
        std::snprintf(loaded.failure, sizeof loaded.failure, "OpenSSL 3 could not be loaded: %s",
                      why != nullptr ? why : OPENSSL_SSL_LIBRARY);
        return;
    }
    bool all = true;
#define NTS_OPENSSL_LOOKUP(name)                                                                                       \
    loaded.table.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));                                    \
    if (loaded.table.name == nullptr && all) {                                                                         \
        std::snprintf(loaded.failure, sizeof loaded.failure, "%s has no %s", OPENSSL_SSL_LIBRARY, #name);              \
        all = false;                                                                                                   \
    }
    NTS_OPENSSL_FUNCTIONS(NTS_OPENSSL_LOOKUP)
#undef NTS_OPENSSL_LOOKUP
    if (all && loaded.table.OpenSSL_version_num() < OPENSSL_VERSION_3) {
        std::snprintf(loaded.failure, sizeof loaded.failure, "%s is older than OpenSSL 3", OPENSSL_SSL_LIBRARY);
        all = false;
    }
    // A library that failed stays loaded: it cannot be unloaded safely once
    // its initialisers have run, and a later call would fail the same way.
    loaded.ok = all;
}

} // namespace

const NtsOpenSsl *nts_openssl()
{
    std::call_once(loaded.once, load);
    return loaded.ok ? &loaded.table : nullptr;
}

const char *nts_openssl_failure()
{
    return nts_openssl() == nullptr ? loaded.failure : "";
}

bool nts_available(const char **why)
{
    const bool available = nts_openssl() != nullptr;
    if (why != nullptr)
        *why = nts_openssl_failure();
    return available;
}

void nts_wipe(void *data, size_t size)
{
    if (data != nullptr && size > 0)
        explicit_bzero(data, size);
}

bool nts_equal_secret(const void *a, const void *b, size_t size)
{
    const auto *x = static_cast<const volatile unsigned char *>(a);
    const auto *y = static_cast<const volatile unsigned char *>(b);
    unsigned char difference = 0;
    for (size_t i = 0; i < size; ++i)
        difference |= static_cast<unsigned char>(x[i] ^ y[i]);
    return difference == 0;
}

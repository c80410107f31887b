// Win32 back end of the platform layer.
#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "platform/platform.h"
#include "platform/platform_private.h"

void plat_read_real_clock(SYSTEMTIME *st)
{
    GetSystemTime(st);
}

extern "C" int plat_random_bytes(void *buf, size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        ULONG chunk = len > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(len);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return 0;
        p += chunk;
        len -= chunk;
    }
    return 1;
}

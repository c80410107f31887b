// Win32 back end of the platform layer.
#include <windows.h>
#include <bcrypt.h>
#include <process.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_private.h"

namespace {

// The 32-bit program has always kept its record in the 32-bit view; the
// 64-bit build looks there too, so both builds (and the record an older
// 32-bit program left) are one.
constexpr REGSAM SETTINGS_VIEW = KEY_WOW64_32KEY;

} // namespace

void plat_read_real_clock(SYSTEMTIME *st)
{
    GetSystemTime(st);
}

// GetSystemTimePreciseAsFileTime came with Windows 8; before it the clock is
// read as GetSystemTime reads it, to its tick. Looked up once, so the program
// still starts on older systems.
void plat_read_real_clock_precise(SYSTEMTIME *st, uint32_t *sub_ms_ns)
{
    using ReadFileTime = VOID(WINAPI *)(LPFILETIME);
    static const ReadFileTime read_precise = [] {
        HMODULE kernel = GetModuleHandleA("kernel32.dll");
        FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime") : nullptr;
        return reinterpret_cast<ReadFileTime>(reinterpret_cast<void (*)()>(found));
    }();
    FILETIME ft{};
    if (read_precise != nullptr)
        read_precise(&ft);
    else
        GetSystemTimeAsFileTime(&ft);
    // 100-nanosecond intervals since 1601; the calendar form drops what lies
    // past the millisecond, which is handed back on its own.
    const uint64_t ticks = static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
    FileTimeToSystemTime(&ft, st);
    *sub_ms_ns = static_cast<uint32_t>(ticks % 10000) * 100;
}

void plat_read_real_local_clock(SYSTEMTIME *st)
{
    GetLocalTime(st);
}

int plat_set_real_clock(const SYSTEMTIME *st, int32_t *error)
{
    if (SetSystemTime(st))
        return 1;
    *error = static_cast<int32_t>(GetLastError());
    return 0;
}

int plat_gmtime64(int64_t t, SYSTEMTIME *st)
{
    const __time64_t seconds = t;
    const tm *utc = _gmtime64(&seconds); // the runtime's per-thread record
    if (utc == nullptr)
        return 0;
    st->wYear = static_cast<WORD>(utc->tm_year + 1900);
    st->wMonth = static_cast<WORD>(utc->tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(utc->tm_wday);
    st->wDay = static_cast<WORD>(utc->tm_mday);
    st->wHour = static_cast<WORD>(utc->tm_hour);
    st->wMinute = static_cast<WORD>(utc->tm_min);
    st->wSecond = static_cast<WORD>(utc->tm_sec);
    st->wMilliseconds = 0;
    return 1;
}

void plat_system_error_text(int32_t error, char *text, size_t size)
{
    LPSTR lpMsgBuf = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, static_cast<DWORD>(error), 0x400, reinterpret_cast<LPSTR>(&lpMsgBuf), 0, nullptr);
    std::snprintf(text, size, "%s", lpMsgBuf != nullptr ? lpMsgBuf : "");
    if (lpMsgBuf != nullptr)
        LocalFree(lpMsgBuf);
}

extern "C" int plat_open_web_page(const char *address)
{
    if (address == nullptr)
        return 0;
    char windir[MAX_PATH] = "";
    const UINT n = GetWindowsDirectoryA(windir, sizeof windir);
    if (n == 0 || n >= sizeof windir)
        return 0;
    char expl_path[MAX_PATH];
    const int length = std::snprintf(expl_path, sizeof expl_path, "%s\\explorer.exe", windir);
    if (length < 0 || static_cast<size_t>(length) >= sizeof expl_path)
        return 0;
    // The address stands as the program's name and as its argument, so the
    // command line reads "address address", which explorer.exe expects.
    const intptr_t process = _spawnl(_P_NOWAIT, expl_path, address, address, nullptr);
    if (process == -1)
        return 0;
    // _P_NOWAIT hands back the process's handle; nobody waits on it.
    CloseHandle(reinterpret_cast<HANDLE>(process));
    return 1;
}

extern "C" int32_t plat_settings_read(void *buf, size_t size)
{
    if (buf == nullptr)
        return -1;
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SETTINGS_KEY_PATH, 0, KEY_QUERY_VALUE | SETTINGS_VIEW, &hKey) !=
        ERROR_SUCCESS)
        return -1;
    // Queried into a buffer of its own: a value longer than the caller's
    // buffer would leave that buffer's contents undefined (ERROR_MORE_DATA).
    // Such a value is read whole and its first bytes are taken.
    const DWORD wanted = size > INT32_MAX ? INT32_MAX : static_cast<DWORD>(size);
    std::vector<BYTE> data(wanted > 0 ? wanted : 1);
    DWORD cbData = wanted;
    LONG rc = RegQueryValueExA(hKey, SETTINGS_VALUE_NAME, nullptr, nullptr, data.data(), &cbData);
    for (int tries = 0; rc == ERROR_MORE_DATA && tries < 4; ++tries) {
        data.resize(cbData);
        rc = RegQueryValueExA(hKey, SETTINGS_VALUE_NAME, nullptr, nullptr, data.data(), &cbData);
    }
    RegCloseKey(hKey);
    if (rc != ERROR_SUCCESS)
        return 0;
    const DWORD copied = cbData < wanted ? cbData : wanted;
    std::memcpy(buf, data.data(), copied);
    return static_cast<int32_t>(copied);
}

extern "C" int plat_settings_write(const void *buf, size_t size)
{
    if ((buf == nullptr && size > 0) || size > INT32_MAX)
        return 0;
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SETTINGS_KEY_PATH, 0, KEY_ALL_ACCESS | SETTINGS_VIEW, &hKey) !=
        ERROR_SUCCESS) {
        DWORD dwDisp = 0;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, SETTINGS_KEY_PATH, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE | SETTINGS_VIEW, nullptr, &hKey, &dwDisp) != ERROR_SUCCESS)
            return 0;
    }
    const LONG rc = RegSetValueExA(hKey, SETTINGS_VALUE_NAME, 0, REG_BINARY, static_cast<const BYTE *>(buf),
                                   static_cast<DWORD>(size));
    RegCloseKey(hKey);
    return rc == ERROR_SUCCESS ? 1 : 0;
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

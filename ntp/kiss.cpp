// Kiss-o'-Death: which server addresses sent us away, and for how long. A
// pure table: the engine hands in the address, the code and the monotonic
// time, under its own lock.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "ntp/ntp.h"
#include "ntp/ntp_internal.h"

namespace {

// The address's entry in a table, const or not; null when it has none.
template <typename Table>
auto find(Table &table, const char *address) -> decltype(&table.entries[0])
{
    for (auto &entry : table.entries)
        if (entry.address[0] != '\0' && std::strncmp(entry.address, address, sizeof entry.address) == 0)
            return &entry;
    return nullptr;
}

bool still_refusing(const NtpKissEntry &entry, uint64_t now)
{
    return entry.denied_by != 0 || now < entry.backoff_until;
}

// The address's entry; else a fresh one in the place of a free entry, else
// of the oldest that no longer refuses anything, else of the oldest of all:
// a server that sent us away is forgotten last.
NtpKissEntry &entry_for(NtpKissTable &table, const char *address, uint64_t now)
{
    if (NtpKissEntry *found = find(table, address))
        return *found;
    auto rank = [now](const NtpKissEntry &entry) {
        return std::make_tuple(entry.address[0] != '\0', still_refusing(entry, now), entry.last_kiss);
    };
    NtpKissEntry &victim = *std::min_element(table.entries.begin(), table.entries.end(),
                                             [&](const NtpKissEntry &a, const NtpKissEntry &b) {
                                                 return rank(a) < rank(b);
                                             });
    victim = NtpKissEntry{};
    ntp_copy_address(victim.address, address);
    return victim;
}

// Whole seconds, rounded up: "0 s left" would be untrue.
int32_t seconds_until(uint64_t until, uint64_t now)
{
    return until > now ? static_cast<int32_t>((until - now + 999) / 1000) : 0;
}

} // namespace

void ntp_kiss_note(NtpKissTable *table, const char *address, uint32_t code, uint64_t now, NtpKissInfo *kiss)
{
    *kiss = NtpKissInfo{};
    kiss->kiss_code = code;
    ntp_copy_address(kiss->server_address, address);
    // RFC 5905 section 7.4: after DENY or RSTR the client "MUST demobilize any
    // associations to that server and stop sending packets to that server";
    // after RATE it "MUST immediately reduce its polling interval to that
    // server and continue to reduce it each time it receives a RATE kiss
    // code". Other codes are for information only.
    if (code != NTP_KISS_DENY && code != NTP_KISS_RSTR && code != NTP_KISS_RATE)
        return;
    NtpKissEntry &entry = entry_for(*table, address, now);
    entry.last_kiss = now;
    if (code != NTP_KISS_RATE) {
        entry.denied_by = code;
        return;
    }
    entry.backoff_seconds = entry.backoff_seconds == 0 ? NTP_KISS_BACKOFF_FIRST
                                                        : std::min(entry.backoff_seconds * 2, NTP_KISS_BACKOFF_MAX);
    entry.backoff_until = now + static_cast<uint64_t>(entry.backoff_seconds) * 1000;
    kiss->seconds_left = entry.backoff_seconds;
}

int32_t ntp_kiss_refusal(const NtpKissTable *table, const char *address, uint64_t now, NtpKissInfo *kiss)
{
    const NtpKissEntry *entry = find(*table, address);
    if (entry == nullptr || !still_refusing(*entry, now))
        return NTP_SUCCESS;
    *kiss = NtpKissInfo{};
    ntp_copy_address(kiss->server_address, address);
    if (entry->denied_by != 0) {
        kiss->kiss_code = entry->denied_by;
        return NTP_ERR_KISS_DENIED;
    }
    kiss->kiss_code = NTP_KISS_RATE;
    kiss->seconds_left = seconds_until(entry->backoff_until, now);
    return NTP_ERR_KISS_RATE;
}

// The engine's lookup thread (name_lookup.h).
#include "ntp/name_lookup.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "sockets/sock.h"

namespace {

// A host name as DNS allows it (253 characters, a final dot) and its NUL.
constexpr size_t LOOKUP_NAME_SIZE = 256;

struct LookupJob {
    uintptr_t ticket;
    char name[LOOKUP_NAME_SIZE];
    int32_t family; // SK_FAMILY_IPV4 or SK_FAMILY_IPV6
    NtpLookupDone done;
};

// One job slot shared with the thread under lock: a start while waiting is still true overwrites
// the job, so only the latest waiting lookup runs.
struct LookupState {
    std::mutex lock;
    std::condition_variable wake;
    std::thread thread;
    bool waiting = false; // job holds a lookup not yet begun
    bool stop = false;
    LookupJob job{};
};

LookupState lookup;

void lookup_thread()
{
    for (;;) {
        LookupJob job;
        {
            std::unique_lock guard(lookup.lock);
            // The predicate absorbs spurious wakeups; stop is tested first, so a shutdown drops a
            // waiting job instead of running it.
            lookup.wake.wait(guard, [] { return lookup.waiting || lookup.stop; });
            if (lookup.stop)
                return;
            // The job is copied and the lock released before resolving, so a slow lookup never
            // blocks ntp_lookup_start or shutdown.
            job = lookup.job;
            lookup.waiting = false;
        }
        // The first address of the family, as the system orders them.
        char address[NTP_LOOKUP_ADDRESS_SIZE] = "";
        SkAddress found{};
        int32_t count = 0;
        if (sock_resolve_address(job.name, job.family, &found, 1, &count) != SK_OK || count < 1 ||
            sock_format_address(&found, 0, address, sizeof address) != SK_OK)
            address[0] = '\0';
        // Runs with no lock held; address is "" when resolving or formatting failed.
        job.done(job.ticket, address);
    }
}

} // namespace

bool ntp_lookup_start(uintptr_t ticket, const char *name, int32_t family, NtpLookupDone done)
{
    // A name of 256 or more characters is refused here, so the snprintf below never cuts it.
    if (name == nullptr || done == nullptr || std::strlen(name) >= LOOKUP_NAME_SIZE)
        return false;
    std::lock_guard guard(lookup.lock);
    // After shutdown has moved the thread out, it is no longer joinable, so the next start clears
    // stop and starts a new thread.
    if (!lookup.thread.joinable()) {
        lookup.stop = false;
        try {
            lookup.thread = std::thread(lookup_thread);
        } catch (const std::system_error &) {
            return false;
        }
    }
    lookup.job.ticket = ticket;
    std::snprintf(lookup.job.name, sizeof lookup.job.name, "%s", name);
    lookup.job.family = family;
    lookup.job.done = done;
    lookup.waiting = true;
    lookup.wake.notify_one();
    return true;
}

void ntp_lookup_shutdown()
{
    std::thread thread;
    {
        std::lock_guard guard(lookup.lock);
        lookup.stop = true;
        lookup.waiting = false;
        // The thread is moved out so the join happens after the lock is released; the thread needs
        // that lock at the top of its loop to see stop.
        thread = std::move(lookup.thread);
    }
    lookup.wake.notify_one();
    if (thread.joinable())
        thread.join();
}

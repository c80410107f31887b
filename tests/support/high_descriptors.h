// What a busy program that embeds the library looks like to it: so many
// files open that the next descriptor lies above 1024, beyond the end of
// select's bitmap (FD_SETSIZE). POSIX only.
#ifndef VELNAR_TESTS_HIGH_DESCRIPTORS_H
#define VELNAR_TESTS_HIGH_DESCRIPTORS_H

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

class HighDescriptors {
public:
    static constexpr int kAbove = 1024;

    // Raises the soft descriptor limit if it must (as such a program does),
    // then holds descriptors open until the next one is above kAbove.
    HighDescriptors()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const rlim_t wanted = kAbove + 512;
        if (saved_.rlim_cur != RLIM_INFINITY && saved_.rlim_cur < wanted) {
            if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < wanted) {
                why_not_ = "the hard descriptor limit " + std::to_string(saved_.rlim_max) + " is too low";
                return;
            }
            rlimit raised = saved_;
            raised.rlim_cur = wanted;
            if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
                why_not_ = "the descriptor limit cannot be raised";
                return;
            }
            raised_ = true;
        }
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                why_not_ = "no descriptor left below " + std::to_string(kAbove);
                return;
            }
            held_.push_back(fd);
            if (fd >= kAbove)
                break;
        }
    }
    ~HighDescriptors()
    {
        for (int fd : held_)
            close(fd);
        if (raised_)
            setrlimit(RLIMIT_NOFILE, &saved_);
    }
    HighDescriptors(const HighDescriptors &) = delete;
    HighDescriptors &operator=(const HighDescriptors &) = delete;

    // Empty when the next descriptor is above kAbove; else why not.
    const std::string &why_not() const { return why_not_; }

private:
    rlimit saved_{};
    bool raised_ = false;
    std::vector<int> held_;
    std::string why_not_;
};

#endif

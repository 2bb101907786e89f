/*
 * Works out how many transfers fit in the process's open-file limit, and raises the soft limit
 * when more are wanted. The arithmetic is in SlotsWithinFileLimit; the other functions feed it the
 * soft or the hard limit.
 */
#include "OpenFileLimit.h"

#include <algorithm>
#include <sys/resource.h>

namespace {

bool Limits(rlimit& limits)
{
    return ::getrlimit(RLIMIT_NOFILE, &limits) == 0;
}

} // namespace

std::size_t SlotsWithinFileLimit(std::size_t wanted, unsigned long long limit)
{
    // Comparing first keeps the unsigned subtraction from wrapping: a limit of 256 leaves 192
    // slots, one of 64 or less leaves 1.
    const unsigned long long room = limit > kFilesBesideCheck ? limit - kFilesBesideCheck : 1;
    return std::max<std::size_t>(1, std::size_t(std::min<unsigned long long>(wanted, room)));
}

std::size_t SlotsWithinSoftLimit(std::size_t wanted)
{
    rlimit limits{};
    // A limit that is infinite or cannot be read does not restrict the count.
    if (!Limits(limits) || limits.rlim_cur == RLIM_INFINITY)
        return std::max<std::size_t>(wanted, 1);
    return SlotsWithinFileLimit(wanted, limits.rlim_cur);
}

std::size_t SlotsWithinHardLimit(std::size_t wanted)
{
    rlimit limits{};
    if (!Limits(limits) || limits.rlim_max == RLIM_INFINITY)
        return std::max<std::size_t>(wanted, 1);
    return SlotsWithinFileLimit(wanted, limits.rlim_max);
}

std::size_t RaiseFileLimitFor(std::size_t wanted)
{
    rlimit limits{};
    if (Limits(limits) && limits.rlim_cur != RLIM_INFINITY) {
        const rlim_t needed = rlim_t(wanted) + kFilesBesideCheck;
        if (needed > limits.rlim_cur) {
            limits.rlim_cur =
                limits.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limits.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &limits);
        }
    }
    // Reads the limit again, so the count follows what is in force even if setrlimit failed.
    return SlotsWithinSoftLimit(wanted);
}

// Each transfer of the check holds a socket, so the slots it may fill are bounded by the
// process's open-file limit (RLIMIT_NOFILE): the soft limit, which a process may raise up to the
// hard one that the system sets.
#pragma once

#include <cstddef>

// Files the check's process keeps open beside its sockets: its channel, the standard streams,
// libcurl's resolver pipes and certificate store, with room to spare.
inline constexpr std::size_t kFilesBesideCheck = 64;

// The slots that fit in an open-file limit of `limit` files, at most `wanted`, at least 1.
std::size_t SlotsWithinFileLimit(std::size_t wanted, unsigned long long limit);

// The slots the current soft limit leaves room for.
std::size_t SlotsWithinSoftLimit(std::size_t wanted);
// The slots the hard limit leaves room for: what raising the soft limit can reach.
std::size_t SlotsWithinHardLimit(std::size_t wanted);

// Raises the soft limit as far as `wanted` slots need, never beyond the hard limit and never
// lowering it; returns the slots that fit afterwards.
std::size_t RaiseFileLimitFor(std::size_t wanted);

// tests/unit/address_space_cap.h — makes large allocations fail in a death-test child: caps the address
// space a little above what the process already maps, so Argon2id's 64 MiB cannot be had.
#pragma once
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

// Ends the process with status 3 when the cap cannot be set.
inline void cap_address_space_above_current(rlim_t headroom_bytes = rlim_t{16} << 20) {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    const rlim_t cap = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom_bytes;
    rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
}

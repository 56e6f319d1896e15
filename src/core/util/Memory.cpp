/*
 * Asks glibc's malloc to give free pages back to the system; an atomic flag turns overlapping
 * calls away.
 */
#include "core/util/Memory.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmora::util {

void releaseFreedMemory() {
#if defined(__GLIBC__)
    static std::atomic<bool> busy{false};
    if (busy.exchange(true)) return;
    ::malloc_trim(0);
    busy = false;
#endif
}

}  // namespace velmora::util

#pragma once

namespace velmora::util {

// Hands memory that was freed back to the system: the allocator keeps what several worker threads
// freed in arenas of their own, so a few large answers (a folder's properties, a long listing)
// would otherwise hold their peak for the rest of the run. Called after each large request; one
// call at a time does the work (the others return at once); a no-op where the allocator cannot.
void releaseFreedMemory();

}  // namespace velmora::util

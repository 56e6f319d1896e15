/*
 * Puts files into a FileCache and reads them back for tests, going through the cache's own calls
 * so that its rules on storing and serving apply.
 */
#include "support/CacheFiles.h"

#include <unistd.h>

#include <fstream>

namespace velmora::test {

bool putCachedFile(cache::FileCache& cache, const std::string& key, const std::string& bytes, const std::string& etag) {
    // Taken before the staging file exists, so it marks the start of the pretended download.
    auto stamp = cache.stamp();
    auto staged = cache.createStagingFile();
    if (!staged.ok()) return false;
    {
        std::ofstream out(*staged, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) return false;
    }
    return cache.commitDownload(key, *staged, cache::ContentVersion{etag, 0}, stamp);
}

std::optional<std::uint64_t> cachedSize(cache::FileCache& cache, const std::string& key) {
    auto opened = cache.open(key);
    if (!opened) return std::nullopt;
    return opened->file.size();
}

std::optional<std::string> cachedBytes(cache::FileCache& cache, const std::string& key) {
    auto opened = cache.open(key);
    if (!opened) return std::nullopt;
    std::string bytes(opened->file.size(), '\0');
    std::size_t done = 0;
    // pread may return fewer bytes than asked for, so reading goes on from `done`. An error or an
    // early end gives no value instead of partial bytes.
    while (done < bytes.size()) {
        ssize_t n = ::pread(opened->file.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace velmora::test

#pragma once

#include <optional>
#include <string>

#include "core/cache/FileCache.h"

namespace velmora::test {

// Puts `bytes` into the cache as the key's file, as a finished download of version `etag` would.
bool putCachedFile(cache::FileCache& cache, const std::string& key, const std::string& bytes,
                   const std::string& etag = "etag");
// The size of the key's cached file, or absent when the cache would not serve one.
std::optional<std::uint64_t> cachedSize(cache::FileCache& cache, const std::string& key);
// The key's cached bytes, or absent when the cache would not serve any.
std::optional<std::string> cachedBytes(cache::FileCache& cache, const std::string& key);

}  // namespace velmora::test

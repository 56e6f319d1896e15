#pragma once

#include <filesystem>

#include "core/cache/ListingCache.h"

namespace velmora::drive {

// The folders' last known listings, kept on disk between runs so that a bucket out of reach at the
// start is still listed as it was last seen (ListingCache::lastKnown). JSON, one file per bucket
// identity; a missing or damaged file only costs that offline view.

// Restores what `file` holds into `listings`.
void loadKnownListings(const std::filesystem::path& file, cache::ListingCache& listings);
// Writes the newest listings, up to a bound of files in all, atomically over `file`. Best effort.
void saveKnownListings(const std::filesystem::path& file, const cache::ListingCache& listings);

}  // namespace velmora::drive

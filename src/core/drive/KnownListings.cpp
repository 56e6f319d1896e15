#include "core/drive/KnownListings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/util/FileIO.h"
#include "core/util/Paths.h"

namespace velmora::drive {

namespace {
// Read back at every start: the newest folders are kept up to this many files in all (a larger
// folder is listed afresh after a restart).
constexpr std::size_t kKnownListingFilesKept = 100000;
}  // namespace

void loadKnownListings(const std::filesystem::path& path, cache::ListingCache& cache) {
    auto bytes = fileio::readFile(path);
    if (!bytes.ok()) return;
    auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!json.is_array()) return;
    std::vector<std::pair<std::string, cache::ListingCache::Shared>> listings;
    try {
        for (const auto& folder : json) {
            cache::Listing listing;
            for (const auto& file : folder.at("files")) {
                listing.files.push_back(cache::ListedFile{
                    file.at(0).get<std::string>(), file.at(1).get<std::int64_t>(),
                    std::chrono::system_clock::time_point(std::chrono::milliseconds(file.at(2).get<std::int64_t>())),
                    file.at(3).get<std::string>()});
            }
            listing.folders = folder.at("folders").get<std::vector<std::string>>();
            listing.markerListed = folder.at("marker").get<bool>();
            listings.emplace_back(folder.at("prefix").get<std::string>(),
                                  std::make_shared<const cache::Listing>(std::move(listing)));
        }
    } catch (const nlohmann::json::exception&) {
        return;  // a damaged file only costs the offline view of the last run
    }
    cache.restoreLastKnown(std::move(listings));
}

void saveKnownListings(const std::filesystem::path& path, const cache::ListingCache& cache) {
    // The newest that fit the bound, written oldest first, as they are read back.
    std::vector<std::pair<std::string, cache::ListingCache::Shared>> kept;
    std::size_t counted = 0;
    auto known = cache.lastKnownListings();
    for (auto it = known.rbegin(); it != known.rend(); ++it) {
        if (counted + it->second->files.size() > kKnownListingFilesKept) continue;
        counted += it->second->files.size();
        kept.push_back(std::move(*it));
    }
    std::reverse(kept.begin(), kept.end());
    nlohmann::json json = nlohmann::json::array();
    for (const auto& [prefix, listing] : kept) {
        nlohmann::json files = nlohmann::json::array();
        for (const auto& file : listing->files) {
            files.push_back(
                {file.key, file.size,
                 std::chrono::duration_cast<std::chrono::milliseconds>(file.lastModified.time_since_epoch()).count(),
                 file.etag});
        }
        json.push_back({{"prefix", prefix},
                        {"files", std::move(files)},
                        {"folders", listing->folders},
                        {"marker", listing->markerListed}});
    }
    std::string text = json.dump();
    paths::ensurePrivateDirectory(path.parent_path());
    // Best effort: without it the next run shows only folders it lists itself while offline.
    (void)fileio::writeFileAtomically(path, text.data(), text.size(), 0600);
}

}  // namespace velmora::drive

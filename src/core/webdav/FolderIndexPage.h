#pragma once

#include <string>
#include <vector>

#include "core/cache/ListingCache.h"

namespace velmora::webdav {

// The answer to a GET of a folder: a small HTML page listing its sub-folders and files, names
// escaped, links relative to the folder, file sizes in bytes (content sizes, as the listing shows
// them). Pure text work.
class FolderIndexPage {
public:
    // `title` is the folder's path as the client named it; `linkBase` is what each relative link
    // starts with (empty when the request path ended in "/", else the folder's own name and "/").
    static std::string render(const std::string& title, const std::string& linkBase, const std::string& prefix,
                              const cache::Listing& listing, bool encryptionEnabled);
    static std::string escapeHtml(const std::string& text);
};

}  // namespace velmora::webdav

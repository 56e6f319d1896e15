#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/cache/ListingCache.h"

namespace velmora::webdav {

// The answer to a GET of a folder: a small HTML page listing its sub-folders and files, names
// escaped, links relative to the folder, file sizes in bytes (content sizes, as the listing shows
// them). Pure text work.
//
// Like a PROPFIND answer, the page is measured (length) and then written out in pieces (write),
// so a folder of many thousand objects never has its whole page in memory. The page refers to
// the listing, which must outlive it.
class FolderIndexPage {
public:
    // `title` is the folder's path as the client named it; `linkBase` is what each relative link
    // starts with (empty when the request path ended in "/", else the folder's own name and "/").
    FolderIndexPage(std::string title, std::string linkBase, std::string prefix, const cache::Listing& listing,
                    bool encryptionEnabled);

    // The byte length of the whole page.
    std::uint64_t length() const;
    // Hands the page to `sink` in pieces of about `pieceSize` bytes; false once the sink refused one.
    bool write(const std::function<bool(std::string_view piece)>& sink, std::size_t pieceSize = 256 * 1024) const;
    // The whole page at once (for small folders and tests).
    std::string text() const;

private:
    // Renders the page into `out`, offering it to `spill` after each entry (spill may hand it on
    // and clear it); false once spill refused.
    bool render(std::string& out, const std::function<bool(std::string&)>& spill) const;

    std::string title_;
    std::string linkBase_;
    std::string prefix_;
    const cache::Listing& listing_;
    bool encryptionEnabled_;
};

}  // namespace velmora::webdav

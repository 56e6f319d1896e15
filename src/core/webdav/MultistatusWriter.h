#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "core/cache/ListingCache.h"
#include "core/webdav/DavXml.h"

namespace velmora::webdav {

// Builds the body of a PROPFIND answer ("207 Multi-Status"): the XML declaration, the
// multistatus element, one response element per entry in the order added, and the closing tag
// (no line break after it). Every entry claims status 200 for the properties displayname,
// resourcetype, getcontentlength, getlastmodified and creationdate, and a file with an entity tag
// getetag too; nothing else is reported.
//
// Pure text work: no bucket, cache or clock access. The handler fetches the listings and passes
// the current time in. One writer serves one answer; not shared between threads.
//
// The writer keeps what each entry shows, not its text: a folder of many thousand objects is
// measured (length) and then written out in pieces (write), so the whole document is never in
// memory. Both render the entries; `extras` must answer the same for an entry every time.
//
// Typical use by the handler (clean path = the bucket key the request names, empty for the root):
//   root:        writer.addRoot(); unless depth 0: writer.addChildren(files, folders)
//   cached file: writer.addCachedFile(cleanPath, cachedSize)
//   otherwise:   list parentPrefix(cleanPath); locate(cleanPath, files, folders) says whether the
//                path is a listed file (addListedFile), a folder (addFolder(prefix), then unless
//                depth 0 addChildren of the folder's own listing) or missing (404).
class MultistatusWriter {
public:
    // The one content type of a multistatus answer.
    static constexpr std::string_view kContentType = "application/xml; charset=utf-8";
    // Bytes that the stored form of an encrypted object adds to its content (nonce and tag).
    static constexpr std::int64_t kEncryptionOverhead = 28;

    // `baseHref` is "/Velmora" or empty; every href is baseHref + "/" + key. `now` stamps folders
    // and files answered from the local file cache. With `encryptionEnabled`, objects taken from
    // a bucket listing are shown with their content size (stored size - 28, never below 0), so a
    // listing agrees with what GET returns.
    MultistatusWriter(std::string baseHref, std::chrono::system_clock::time_point now, bool encryptionEnabled);

    // The bucket root: href baseHref + "/" (so "/" without a base), a folder.
    void addRoot();
    // A folder by its prefix ("Photos/"): href baseHref + "/" + prefix, size 0, time now.
    void addFolder(std::string_view folderPrefix);
    // An object of a bucket listing: href baseHref + "/" + key, its (content) size, its
    // lastModified (or the time given to it, see useGivenTimes) and its entity tag. The writer
    // refers to the item's key and tag, so the listing must outlive it (as with addChildren).
    void addListedFile(const cache::ListedFile& item);
    // Times programs gave files, by key: shown in place of the listed time of files added after.
    void useGivenTimes(std::map<std::string, std::chrono::system_clock::time_point> times) {
        givenTimes_ = std::move(times);
    }
    // A file answered from the local file cache: href baseHref + "/" + cleanPath, the cached byte
    // count (already the content size), time now.
    void addCachedFile(std::string_view cleanPath, std::int64_t cachedSize);
    // One level of a listing: every sub-folder first, then every file, each list in its order.
    // The writer refers to the listing's keys, so the listing must outlive it.
    void addChildren(const std::vector<cache::ListedFile>& files, const std::vector<std::string>& folders);

    // Properties an entry has beyond the five above, each by Clark name with its content as XML.
    struct Extras {
        std::vector<std::pair<std::string, std::string>> dead;      // set by clients: in allprop too
        std::vector<std::pair<std::string, std::string>> onRequest;  // lockdiscovery and the like: named only
    };
    // Answers what `body` asks for (allprop when not called): named properties an entry lacks go
    // in a second propstat with status 404; propname lists names without values. `extras` (may be
    // empty) gives an entry's further properties by its clean path ("" for the root, folders
    // ending in "/").
    void select(PropfindBody body, std::function<Extras(const std::string& cleanPath, bool isDirectory)> extras);

    std::size_t entryCount() const { return items_.size(); }
    // The byte length of the whole document.
    std::uint64_t length() const;
    // Hands the document to `sink` in order, in pieces of about `pieceSize` bytes; stops and
    // returns false as soon as `sink` does.
    bool write(const std::function<bool(std::string_view piece)>& sink, std::size_t pieceSize = 256 * 1024) const;
    // The whole document.
    std::string text() const;

    // --- The pieces, for the handler and for tests ---

    // Only the exact depth text "0" means depth zero; an absent header (nullptr) means one level,
    // as does every other value ("1", "infinity", anything else).
    static bool isDepthZero(const std::string* depthHeader);
    // The listing prefix of the folder that holds `cleanPath`: the path without its last component
    // (a trailing "/" ignored) followed by "/", or "" at the root. "a/b/c.txt" -> "a/b/",
    // "Photos/" -> "", "x" -> "".
    static std::string parentPrefix(std::string_view cleanPath);
    // The folder prefix a path names: the path itself when it ends in "/", else path + "/".
    static std::string folderPrefix(std::string_view cleanPath);

    // What a non-root clean path names, judged from the listing of its parent prefix.
    struct Target {
        enum class Kind { file, folder, missing };
        Kind kind = Kind::missing;
        const cache::ListedFile* file = nullptr;  // the first listed object with that exact key; points into `files`
        std::string folderPrefix;                // for a folder
    };
    static Target locate(std::string_view cleanPath, const std::vector<cache::ListedFile>& files,
                         const std::vector<std::string>& folders);

    // One response element for an href that is not yet encoded; `entityTag` (quoted), when not
    // empty, is shown as getetag.
    static std::string responseXML(std::string_view href, bool isDirectory, std::int64_t size,
                                   std::chrono::system_clock::time_point modified, std::string_view entityTag = {});
    // Percent-encodes every byte outside the URL path set (letters, digits and
    // ! $ & ' ( ) * + , - . / : = @ _ ~) as "%" and two upper-case hexadecimal digits.
    static std::string encodeHref(std::string_view href);
    // "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"; nothing else changes.
    static std::string escapeXmlText(std::string_view text);
    // The last path component of the href with surrounding "/" removed; "Velmora" when empty.
    static std::string displayName(std::string_view href);
    // "Tue, 05 Mar 2024 14:07:09 GMT": English names, UTC, whatever the process locale.
    static std::string httpDate(std::chrono::system_clock::time_point time);
    // "2024-03-05T14:07:09Z": UTC, whole seconds.
    static std::string iso8601Date(std::chrono::system_clock::time_point time);
    // The size to report for a listed object.
    static std::int64_t contentSize(std::int64_t listedSize, bool encryptionEnabled);

private:
    // What one entry shows: its key (the href without baseHref + "/") refers to the caller's
    // listing, or to `ownedKeys_` for entries added by value.
    struct Item {
        std::string_view key;
        bool isDirectory = false;
        std::int64_t size = 0;
        std::chrono::system_clock::time_point modified;
        std::string_view tag;      // the entity tag, or the bucket's ETag when `bareTag`
        bool bareTag = false;      // `tag` still needs its quotes
    };
    void add(std::string_view key, bool isDirectory, std::int64_t size, std::chrono::system_clock::time_point modified);
    void addOwned(std::string_view key, bool isDirectory, std::int64_t size,
                  std::chrono::system_clock::time_point modified);
    // One entry's response element, appended to `out`.
    void render(const Item& item, std::string& out) const;

    std::string selectedXML(std::string_view href, bool isDirectory, std::int64_t size,
                            std::chrono::system_clock::time_point modified, std::string_view entityTag) const;
    std::map<std::string, std::chrono::system_clock::time_point> givenTimes_;

    std::string baseHref_;
    std::optional<PropfindBody> body_selected_;
    std::function<Extras(const std::string&, bool)> extras_;
    std::chrono::system_clock::time_point now_;
    bool encryptionEnabled_;
    std::vector<Item> items_;
    std::deque<std::string> ownedKeys_;  // a deque: adding keeps the earlier ones where they are
};

}  // namespace velmora::webdav

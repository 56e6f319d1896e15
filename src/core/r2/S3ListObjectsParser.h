#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/r2/S3ObjectItem.h"

namespace velmora::r2 {

// Reads one ListObjectsV2 answer as a stream of XML events and collects the listed objects, the
// common prefixes, the truncation flag and the continuation token. Malformed or cut-off input is
// not an error: what was complete before the fault stays as the result (an object counts once its
// Contents element closed). No external entities are read and entity expansion is bounded.
//
// One parse on one thread; create a new parser for each document.
class S3ListObjectsParser {
public:
    S3ListObjectsParser();

    // Parses the whole document. Returns false when the reader stopped on malformed input (the
    // results then hold what was collected up to that point).
    bool parse(std::string_view document);

    const std::vector<S3ObjectItem>& objects() const { return objects_; }
    const std::vector<std::string>& commonPrefixes() const { return commonPrefixes_; }
    bool isTruncated() const { return isTruncated_; }
    const std::optional<std::string>& nextContinuationToken() const { return nextContinuationToken_; }

    // RFC 3339 date-time with or without fractional seconds ("2024-01-02T03:04:05.678Z",
    // "2024-01-02T03:04:05+01:00"). Absent for anything else.
    static std::optional<std::chrono::system_clock::time_point> parseInternetDateTime(std::string_view text);

    // Event handlers (called by the XML reader).
    void startElement(std::string_view name);
    void characters(std::string_view text);
    void endElement(std::string_view name);
    void stopOnDocumentType();

private:
    std::vector<S3ObjectItem> objects_;
    std::vector<std::string> commonPrefixes_;
    bool isTruncated_ = false;
    std::optional<std::string> nextContinuationToken_;

    void* parser_ = nullptr;  // the reader while parse() runs
    std::string currentText_;
    bool insideContents_ = false;
    bool insideCommonPrefixes_ = false;
    std::string currentKey_;
    std::int64_t currentSize_ = 0;
    std::chrono::system_clock::time_point currentLastModified_;
    std::string currentETag_;
};

}  // namespace velmora::r2

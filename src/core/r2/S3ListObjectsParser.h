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
// common prefixes, the truncation flag and the continuation token, plus the root element's name
// and the answer's echo of the request (Prefix, Delimiter, StartAfter, EncodingType). When the
// answer says <EncodingType>url</EncodingType> (asked for with encoding-type=url, so keys with
// characters XML cannot carry still travel), every key, common prefix and echoed Prefix,
// Delimiter and StartAfter is decoded once the document has been read (EncodingType may come after
// the objects).
//
// parse() reports malformed or cut-off input and values that do not decode; what was complete
// before the fault stays as the result (an object counts once its Contents element closed), so a
// caller that needs the whole listing must treat false as failure. No external entities are read
// and entity expansion is bounded.
//
// One parse on one thread; create a new parser for each document.
class S3ListObjectsParser {
public:
    S3ListObjectsParser();

    // Parses the whole document. Returns false when the reader stopped on malformed input or a
    // url-encoded value does not decode; failure() then says why.
    bool parse(std::string_view document);
    const std::string& failure() const { return failure_; }

    const std::vector<S3ObjectItem>& objects() const { return objects_; }
    const std::vector<std::string>& commonPrefixes() const { return commonPrefixes_; }
    bool isTruncated() const { return isTruncated_; }
    const std::optional<std::string>& nextContinuationToken() const { return nextContinuationToken_; }
    // Name of the document's root element ("ListBucketResult" for a listing); empty before one.
    const std::string& rootElement() const { return rootElement_; }
    // Children of the root, trimmed (and decoded when url-encoded); absent when not in the answer.
    const std::optional<std::string>& encodingType() const { return encodingType_; }
    const std::optional<std::string>& prefix() const { return prefix_; }
    const std::optional<std::string>& delimiter() const { return delimiter_; }
    const std::optional<std::string>& startAfter() const { return startAfter_; }

    // One value of a listing with EncodingType "url": "%XX" escapes are bytes and "+" is a space
    // (S3 encodes keys as form data: a space as "+", a "+" as "%2B"; a "%20" decodes to a space
    // too). Absent when an escape is malformed or the bytes are not UTF-8.
    static std::optional<std::string> decodeUrlEncodedValue(std::string_view encoded);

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
    std::string rootElement_;
    std::optional<std::string> encodingType_;
    std::optional<std::string> prefix_;
    std::optional<std::string> delimiter_;
    std::optional<std::string> startAfter_;
    std::string failure_;

    bool decodeUrlEncodedValues();

    void* parser_ = nullptr;  // the reader while parse() runs
    int depth_ = 0;           // elements open
    std::string currentText_;
    bool insideContents_ = false;
    bool insideCommonPrefixes_ = false;
    std::string currentKey_;
    std::int64_t currentSize_ = 0;
    std::chrono::system_clock::time_point currentLastModified_;
    std::string currentETag_;
};

}  // namespace velmora::r2

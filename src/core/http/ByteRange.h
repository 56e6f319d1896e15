#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::http {

// One byte range of a file, both ends inclusive and 0-based. A plain value.
//
// Normally 0 <= start <= end < totalSize. The one exception is the suffix "bytes=-0", which
// yields start == totalSize and end == totalSize - 1: an empty range that is still answered as
// "206 Partial Content" with no body (length() is 0), not as unsatisfiable.
struct ByteRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t totalSize = 0;

    // Number of bytes the range covers (end - start + 1); 0 only for the empty suffix range.
    std::int64_t length() const { return end - start + 1; }
    bool isEmpty() const { return length() <= 0; }
    // The "Content-Range" value: "bytes START-END/TOTAL", all decimal.
    std::string contentRange() const;

    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Reads a "Range" header value against a file of `totalSize` bytes. Only a single range is
// understood: "bytes=a-b", "bytes=a-" and "bytes=-n" (the prefix "bytes=" exact and lower case;
// spaces and tabs around the range are ignored; numbers are decimal with an optional "+").
// Absent when the text does not parse or the range lies outside the file, and always for an
// empty file; the caller then forwards the request's range to the bucket unchanged.
// A pure function: safe from any thread.
[[nodiscard]] std::optional<ByteRange> parseByteRange(std::string_view header, std::int64_t totalSize);

// Whether a "Range" value that reads asks only for bytes at or past the end of a file of
// `totalSize` bytes ("bytes=500-" of a 100-byte file): to be answered "416 Range Not Satisfiable".
// A value that does not read is not unsatisfiable: it is ignored.
[[nodiscard]] bool isUnsatisfiableRange(std::string_view header, std::int64_t totalSize);

}  // namespace velmora::http

// Range header parsing: any text against any size must give either nothing or a range inside
// the file (the empty suffix range "bytes=-0" being the one range that ends before it starts).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/http/ByteRange.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first eight bytes choose the total size; the rest is the header text.
    std::int64_t total = 1000;
    if (size >= sizeof(std::int64_t)) {
        std::memcpy(&total, data, sizeof total);
        data += sizeof total;
        size -= sizeof total;
    }
    std::string_view header(reinterpret_cast<const char*>(data), size);
    for (std::int64_t candidate : {total, std::int64_t{0}, std::int64_t{1}, std::int64_t{1000}}) {
        auto range = velmora::http::parseByteRange(header, candidate);
        if (!range) continue;
        if (candidate <= 0 || range->totalSize != candidate) std::abort();
        if (range->start < 0 || range->end >= candidate || range->end < 0) std::abort();
        if (range->start > range->end + 1) std::abort();
        if (range->isEmpty() && range->start != candidate) std::abort();
        if (range->length() < 0 || range->length() > candidate) std::abort();
        if (range->contentRange().rfind("bytes ", 0) != 0) std::abort();
    }
    return 0;
}

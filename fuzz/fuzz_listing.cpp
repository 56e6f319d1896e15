// Feeds arbitrary bytes to the listing parser: it must never crash, hang or read out of bounds,
// and what it returns must be consistent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/r2/S3ListObjectsParser.h"
#include "core/util/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::r2::S3ListObjectsParser parser;
    bool complete = parser.parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!complete && parser.failure().empty()) __builtin_trap();
    // A url-encoded listing that parsed holds only decoded, valid UTF-8 keys and prefixes.
    bool decoded = complete && parser.encodingType() == "url";
    for (const auto& item : parser.objects()) {
        bool endsWithSlash = !item.key.empty() && item.key.back() == '/';
        if (item.isDirectory != endsWithSlash) __builtin_trap();
        if (item.etag.find('"') != std::string::npos) __builtin_trap();
        if (decoded && !velmora::text::isValidUtf8(item.key)) __builtin_trap();
        (void)item.fileName();
    }
    for (const auto& prefix : parser.commonPrefixes()) {
        if (decoded && !velmora::text::isValidUtf8(prefix)) __builtin_trap();
    }
    return 0;
}

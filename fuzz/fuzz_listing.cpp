// Feeds arbitrary bytes to the listing parser: it must never crash, hang or read out of bounds,
// and what it returns must be consistent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/r2/S3ListObjectsParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::r2::S3ListObjectsParser parser;
    parser.parse(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& item : parser.objects()) {
        bool endsWithSlash = !item.key.empty() && item.key.back() == '/';
        if (item.isDirectory != endsWithSlash) __builtin_trap();
        if (item.etag.find('"') != std::string::npos) __builtin_trap();
        (void)item.fileName();
    }
    return 0;
}

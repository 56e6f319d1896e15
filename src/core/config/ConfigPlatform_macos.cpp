/*
 * Gives a fixed default mount path, whatever the port, and compares texts for canonical
 * equivalence through Core Foundation strings.
 */
#include <CoreFoundation/CoreFoundation.h>

#include "core/config/ConfigPlatform.h"
#include "core/util/Text.h"

namespace velmora::config {

std::string defaultMountPath(std::uint16_t) { return "/Volumes/Velmora"; }

bool canonicallyEqual(const std::string& a, const std::string& b) {
    if (a == b) return true;
    if (!text::isValidUtf8(a) || !text::isValidUtf8(b)) return false;
    auto make = [](const std::string& s) {
        return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(s.data()),
                                       static_cast<CFIndex>(s.size()), kCFStringEncodingUTF8, false);
    };
    CFStringRef sa = make(a);
    CFStringRef sb = make(b);
    // The non-literal comparison equates composed and decomposed forms but still tells upper from
    // lower case.
    bool equal = sa && sb && CFStringCompare(sa, sb, kCFCompareNonliteral) == kCFCompareEqualTo;
    // CFRelease crashes on null, which a failed creation would leave here.
    if (sa) CFRelease(sa);
    if (sb) CFRelease(sb);
    return equal;
}

}  // namespace velmora::config

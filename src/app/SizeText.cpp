/*
 * Formats a byte count by picking the unit from the raw count and then rounding the quotient.
 */
#include "app/SizeText.h"

#include <charconv>

namespace velmora::app {

std::string formatSize(std::int64_t bytes) {
    if (bytes <= 1023) return std::to_string(bytes) + " B";
    double value;
    const char* unit;
    int precision = 1;
    // The unit is fixed before rounding, so 1048575 bytes gives "1024.0 KB", not "1.0 MB".
    if (bytes < (std::int64_t{1} << 20)) {
        value = static_cast<double>(bytes) / 1024.0;
        unit = " KB";
    } else if (bytes < (std::int64_t{1} << 30)) {
        value = static_cast<double>(bytes) / 1048576.0;
        unit = " MB";
    } else {
        value = static_cast<double>(bytes) / 1073741824.0;
        unit = " GB";
        precision = 2;
    }
    // to_chars ignores the process locale, so the separator stays "." under any user setting.
    char buffer[64];
    // The largest quotient, just under 2^63 / 2^30, prints as 13 characters, so the buffer is
    // large enough.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    return std::string(buffer, result.ptr) + unit;
}

}  // namespace velmora::app

#include "core/drive/DriveTypes.h"

namespace velmora::drive {

Error driveError(long code, std::string description) {
    return Error{kDriveErrorDomain, code, std::move(description)};
}

bool isPropertiesKey(const std::string& path) {
    std::string_view name = path;
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return name == kPropertiesName;
}

}  // namespace velmora::drive

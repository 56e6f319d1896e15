#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::r2 {

// One listed object, as it travels from the bucket listing through the cache to the directory
// listing. A plain value.
struct S3ObjectItem {
    std::string key;  // full key as listed; folder markers end in "/"
    std::int64_t size = 0;  // bytes as the service reports them (stored size for encrypted objects)
    std::chrono::system_clock::time_point lastModified{};
    std::string etag;  // without double quotes
    bool isDirectory = false;  // key ends with "/"

    const std::string& id() const { return key; }
    // Display name: the last path component, without a folder's trailing "/".
    std::string fileName() const {
        std::string name = key;
        if (isDirectory && !name.empty()) name.pop_back();
        auto slash = name.rfind('/');
        return slash == std::string::npos ? name : name.substr(slash + 1);
    }

    friend bool operator==(const S3ObjectItem&, const S3ObjectItem&) = default;
};

}  // namespace velmora::r2

#include "app/mount/FuseMount.h"

namespace velmora::mount {

// macOS mounts through Finder's WebDAV client; there is no file system of our own there.
class FuseMount::Session {};

FuseMount::FuseMount(std::unique_ptr<Session> session) : session_(std::move(session)) {}
FuseMount::~FuseMount() = default;

Result<std::unique_ptr<FuseMount>> FuseMount::mount(Options) {
    return Error{"VelmoraMount", 1, "This system mounts the drive through Finder"};
}
void FuseMount::unmount() {}
bool FuseMount::isMounted() const { return false; }
const std::filesystem::path& FuseMount::mountPoint() const {
    static const std::filesystem::path none;
    return none;
}
bool FuseMount::removeStaleMount(const std::filesystem::path&) { return false; }

}  // namespace velmora::mount

/*
 * Keeps the fact that a service refused conditional writes, in a flag and, given a path, in a file
 * whose mere existence restores the flag at construction.
 */
#include "core/r2/ConditionalWriteSupport.h"

#include <system_error>

#include "core/util/FileIO.h"
#include "core/util/Paths.h"

namespace velmora::r2 {

namespace {
constexpr std::string_view kRefusedContent = "{\"conditionalWrites\":false}\n";
}

ConditionalWriteSupport::ConditionalWriteSupport(std::filesystem::path stateFile) : stateFile_(std::move(stateFile)) {
    std::error_code ec;
    if (!stateFile_.empty() && std::filesystem::exists(stateFile_, ec)) refused_ = true;
}

bool ConditionalWriteSupport::noteRefused() {
    std::lock_guard lock(mutex_);
    // Just one caller sees the old false and goes on to write the file; later ones leave here.
    if (refused_.exchange(true)) return false;
    if (!stateFile_.empty()) {
        // Best effort: without the file the next run learns it again from one more refusal.
        paths::ensurePrivateDirectory(stateFile_.parent_path());
        (void)fileio::systemFileSystem().writeFileAtomically(stateFile_, kRefusedContent.data(), kRefusedContent.size());
    }
    return true;
}

}  // namespace velmora::r2

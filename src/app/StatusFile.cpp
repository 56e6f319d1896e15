/*
 * Writes a DriveStatus to a JSON file and reads it back. write() replaces the file atomically, so
 * a reader gets a whole status, older or newer, and not half of one. read() insists on three
 * fields and fills in the others when they are absent. The key names are spelled out in both
 * methods and must be changed together: an optional key renamed on one side reads as its default
 * without an error.
 */
#include "app/StatusFile.h"

#include <nlohmann/json.hpp>

#include "core/util/FileIO.h"
#include "core/util/Paths.h"

namespace velmora::app {

std::filesystem::path StatusFile::defaultPath() {
    return paths::runtimeDirectory() / "status.json";
}

Status StatusFile::write(const std::filesystem::path& path, const DriveStatus& status) {
    // An empty optional is written as null. read() tests the type before it takes such a value, so
    // null and a missing key both come back as an empty optional.
    nlohmann::json json = {
        {"statusMessage", status.statusMessage},
        {"isMounted", status.isMounted},
        {"isConnecting", status.isConnecting},
        {"lastError", status.lastError ? nlohmann::json(*status.lastError) : nlohmann::json(nullptr)},
        {"notSetUp", status.notSetUp ? nlohmann::json(*status.notSetUp) : nlohmann::json(nullptr)},
        {"mountPath", status.mountPath},
        {"port", status.port ? nlohmann::json(*status.port) : nlohmann::json(nullptr)},
        {"pendingUploads", status.pendingUploads.count},
        {"pendingUploadBytes", status.pendingUploads.bytes},
        {"pendingUploadBytesDone", status.pendingUploads.bytesDone},
        {"pendingDeletes", status.pendingUploads.deletes},
        {"pid", status.pid},
        {"offline", status.report.offline},
        {"offlineSince", std::chrono::duration_cast<std::chrono::milliseconds>(
                             status.report.offlineSince.time_since_epoch()).count()},
        {"conflictCopies", status.report.conflictCopies},
        {"waitingForOtherBuckets", status.report.waitingForOtherBuckets},
        {"lastProblem", status.report.lastProblem ? nlohmann::json(*status.report.lastProblem) : nlohmann::json(nullptr)},
        {"cacheOverLimit", status.report.cacheOverLimit},
        {"writesUnchecked", status.report.writesUnchecked},
        {"keyRefused", status.report.keyRefused},
        {"filesWithoutKey", status.report.filesWithoutKey},
        {"filesNotEncrypted", status.report.filesNotEncrypted},
        {"couldNotUpload", status.report.couldNotUpload},
        {"couldNotUploadFolder", status.report.couldNotUploadFolder},
        {"safetyNetDays", status.report.safetyNetDays},
        {"safetyNetCounted", status.report.safetyNetCounted},
        {"safetyNetObjects", status.report.safetyNetObjects},
        {"safetyNetBytes", status.report.safetyNetBytes},
    };
    // Made an array explicitly so that no uploads gives [], where a default-constructed value
    // would give null.
    nlohmann::json uploading = nlohmann::json::array();
    for (const auto& upload : status.pendingUploads.uploading) {
        // Each inner pair starts with a string, which makes the library build an object from the
        // list rather than an array of arrays.
        uploading.push_back({{"key", upload.key}, {"bytesDone", upload.bytesDone}, {"bytesTotal", upload.bytesTotal}});
    }
    json["uploading"] = std::move(uploading);
    // The key is left out when there is no progress to tell, and read() then leaves the optional
    // empty. That differs from progress whose `running` is false.
    if (const auto& r = status.report.reencryption) {
        json["reencryption"] = {
            {"running", r->running},         {"complete", r->complete}, {"total", r->total},
            {"examined", r->examined},       {"rewritten", r->rewritten}, {"bytesRewritten", r->bytesRewritten},
            {"skipped", r->skipped},         {"failed", r->failed},
            {"lastProblem", r->lastProblem ? nlohmann::json(*r->lastProblem) : nlohmann::json(nullptr)},
        };
    }
    // The directory has to be there before the atomic write can put a file in it.
    if (!paths::ensurePrivateDirectory(path.parent_path())) {
        return Error{"POSIX", 0, "Cannot create " + path.parent_path().string()};
    }
    std::string text = json.dump(2) + "\n";
    // Mode 0600 lets only the owning user read the file, which names the mount path, upload keys
    // and conflict copies.
    return fileio::writeFileAtomically(path, text.data(), text.size(), 0600);
}

Result<DriveStatus> StatusFile::read(const std::filesystem::path& path) {
    auto bytes = fileio::readFile(path);
    if (!bytes.ok()) return bytes.error();
    // The last argument turns exceptions off: broken text, an empty file included, gives a
    // discarded value instead. Valid JSON that is not an object, such as [], is refused by the
    // same check, since the lookups below need an object.
    auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return Error{"JSON", 0, "The status file " + path.string() + " is damaged"};
    }
    // A missing required key, or a present key of the wrong type such as "pid": "12", throws from
    // inside this block. The whole file then counts as damaged, and the partly filled status is
    // discarded with the scope.
    try {
        DriveStatus status;
        // These three are required: at() throws when the key is absent, while value() further down
        // falls back to its default.
        status.statusMessage = json.at("statusMessage").get<std::string>();
        status.isMounted = json.at("isMounted").get<bool>();
        status.isConnecting = json.at("isConnecting").get<bool>();
        if (json.contains("lastError") && json["lastError"].is_string())
            status.lastError = json["lastError"].get<std::string>();
        if (json.contains("notSetUp") && json["notSetUp"].is_string())
            status.notSetUp = json["notSetUp"].get<std::string>();
        status.mountPath = json.value("mountPath", std::string());
        // The type test lets null and negative numbers through as no port.
        if (json.contains("port") && json["port"].is_number_unsigned()) status.port = json["port"].get<std::uint16_t>();
        // "pendingUploads" holds the number of uploads, not a list of them; the single transfers
        // are under "uploading".
        status.pendingUploads.count = json.value("pendingUploads", std::uint64_t{0});
        status.pendingUploads.bytes = json.value("pendingUploadBytes", std::uint64_t{0});
        status.pendingUploads.bytesDone = json.value("pendingUploadBytesDone", std::uint64_t{0});
        status.pendingUploads.deletes = json.value("pendingDeletes", std::uint64_t{0});
        if (json.contains("uploading") && json["uploading"].is_array()) {
            for (const auto& upload : json["uploading"]) {
                // value() throws on anything but an object, so an odd entry is passed over here
                // and costs only itself, not the whole status.
                if (!upload.is_object()) continue;
                status.pendingUploads.uploading.push_back({upload.value("key", std::string()),
                                                           upload.value("bytesDone", std::uint64_t{0}),
                                                           upload.value("bytesTotal", std::uint64_t{0})});
            }
        }
        status.pid = json.value("pid", pid_t{0});
        status.report.offline = json.value("offline", false);
        // Milliseconds since the epoch, as write() stores them: 1500 is one and a half seconds
        // after it. Finer parts of the time are lost on the way, and a missing key gives the epoch
        // itself.
        status.report.offlineSince = std::chrono::system_clock::time_point(
            std::chrono::milliseconds(json.value("offlineSince", std::int64_t{0})));
        // Only the outer type is tested. An element of the wrong type, as in ["a", 1], still
        // throws and makes the file damaged.
        if (json.contains("conflictCopies") && json["conflictCopies"].is_array())
            status.report.conflictCopies = json["conflictCopies"].get<std::vector<std::string>>();
        if (json.contains("waitingForOtherBuckets") && json["waitingForOtherBuckets"].is_object())
            status.report.waitingForOtherBuckets =
                json["waitingForOtherBuckets"].get<std::map<std::string, std::size_t>>();
        if (json.contains("lastProblem") && json["lastProblem"].is_string())
            status.report.lastProblem = json["lastProblem"].get<std::string>();
        status.report.cacheOverLimit = json.value("cacheOverLimit", false);
        status.report.writesUnchecked = json.value("writesUnchecked", false);
        status.report.keyRefused = json.value("keyRefused", false);
        status.report.filesWithoutKey = json.value("filesWithoutKey", std::size_t{0});
        status.report.filesNotEncrypted = json.value("filesNotEncrypted", std::size_t{0});
        status.report.couldNotUpload = json.value("couldNotUpload", std::size_t{0});
        status.report.couldNotUploadFolder = json.value("couldNotUploadFolder", std::string());
        status.report.safetyNetDays = json.value("safetyNetDays", 0);
        status.report.safetyNetCounted = json.value("safetyNetCounted", false);
        status.report.safetyNetObjects = json.value("safetyNetObjects", std::uint64_t{0});
        // value() returns the type of its default. With a plain 0 it would read an int, too small
        // on common platforms for 5000000000 bytes.
        status.report.safetyNetBytes = json.value("safetyNetBytes", std::uint64_t{0});
        if (json.contains("reencryption") && json["reencryption"].is_object()) {
            const auto& r = json["reencryption"];
            drive::ReencryptionProgress progress;
            progress.running = r.value("running", false);
            progress.complete = r.value("complete", false);
            progress.total = r.value("total", std::uint64_t{0});
            progress.examined = r.value("examined", std::uint64_t{0});
            progress.rewritten = r.value("rewritten", std::uint64_t{0});
            progress.bytesRewritten = r.value("bytesRewritten", std::uint64_t{0});
            progress.skipped = r.value("skipped", std::uint64_t{0});
            progress.failed = r.value("failed", std::uint64_t{0});
            // `r` is const, and operator[] on a const object must not be given a missing key, so
            // contains() has to come first.
            if (r.contains("lastProblem") && r["lastProblem"].is_string())
                progress.lastProblem = r["lastProblem"].get<std::string>();
            // Set only after every field was read, so the report does not get half-read progress.
            status.report.reencryption = progress;
        }
        return status;
    } catch (const nlohmann::json::exception&) {
        return Error{"JSON", 0, "The status file " + path.string() + " is damaged"};
    }
}

}  // namespace velmora::app

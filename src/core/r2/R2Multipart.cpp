/*
 * Moves large objects in numbered parts, either sent from a source or copied inside the service.
 * Both paths keep one order: create the upload, send the parts, then complete it with the list of
 * ETags; a failure once the upload id is known leads to an abort. Plain uploads share a part
 * counter, a failure slot and the ETag list between threads, whereas sealed uploads and copies go
 * part by part. Completion is shared, and each caller passes in how a refusal is turned into its
 * own error.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/crypto/CryptoManager.h"
#include "core/crypto/Sha256.h"
#include "core/r2/ErrorXml.h"
#include "core/r2/R2Call.h"
#include "core/r2/SealedStream.h"

// Bodies in parts: uploads (plain parts in parallel, sealed ones in order through one cipher
// stream) and server-side copies of large objects; both completed or aborted as a whole.

namespace velmora::r2 {

using namespace detail;
using net::BodySource;
using net::TransportResponse;

Result<std::string> R2Client::uploadInParts(const std::string& key, const UploadSource& source,
                                            std::string_view contentType, std::uint64_t storedSize,
                                            const PutConditions& conditions, const crypto::CryptoManager* seal,
                                            const UserMetadata& metadata) const {
    // Equal parts (the last may be shorter), whole MiB, at most maximumParts of them.
    constexpr std::uint64_t kMiB = 1ull << 20;
    // The first term honours the configured minimum, the second is the smallest size that fits the
    // object into maximumParts. With a minimum of 8 MiB and 10000 parts, 100 GiB needs 10737419
    // bytes a part, which rounds up to 11 MiB and gives 9310 parts. Rounding up can only lower the
    // count, so the limit still holds. Sizes below 1 MiB are not rounded.
    std::uint64_t partSize = std::max(limits_.minimumPartSize,
                                      (storedSize + limits_.maximumParts - 1) / limits_.maximumParts);
    if (partSize >= kMiB) partSize = (partSize + kMiB - 1) / kMiB * kMiB;
    std::uint64_t partCount = (storedSize + partSize - 1) / partSize;

    std::string path = objectPath(key);
    auto failed = [](const TransportResponse& response) {
        return r2Error(response.status, "Failed to upload: " + bodyDetail(response));
    };

    // The content type and metadata belong to the create request; the part requests carry only
    // bytes and their length.
    Call create{"POST", path, {{"uploads", std::nullopt}}, {{"Content-Type", std::string(contentType)}}, {}};
    addContentHeaders(create.headers, seal, metadata);
    create.cancel = conditions.cancel;
    auto created = execute(create);
    if (!created.ok()) return created.error();
    if (!isSuccess(created->status)) return failed(created.value());
    std::string_view createdBody = bodyText(created.value());
    auto uploadId = probeXml(createdBody, "UploadId").found;
    // A success status without an upload id counts as a failure too, since no part could be
    // addressed. There is nothing to abort yet.
    if (!uploadId || uploadId->empty()) return r2Error(500, "Failed to upload: " + std::string(createdBody));

    // From here on every failure aborts the upload so no parts are left behind.
    auto abortWith = [&](Error error) -> Error {
        abortMultipartUpload(key, *uploadId);
        return error;
    };

    // Declared outside the branch that uses it because the stream below keeps working through a
    // pointer to it; it has to outlive that stream.
    std::optional<crypto::CryptoManager::Sealer> sealer;
    if (seal) {
        auto begun = seal->beginSeal();
        if (!begun.ok()) return abortWith(begun.error());
        sealer.emplace(std::move(begun.value()));
    }
    // Sends one part (its body and payload hash set); returns the part's ETag.
    auto sendPart = [&](Call call) -> Result<std::string> {
        auto response = execute(call);
        if (!response.ok()) return response.error();
        if (!isSuccess(response->status)) return failed(response.value());
        auto etag = response->header("ETag");
        if (!etag || etag->empty()) return r2Error(500, "Failed to upload: part without ETag");
        return *etag;
    };
    // Takes a zero-based index, while part numbers on the wire start at 1. Cancel and pacing are
    // set here for each part; the create and complete requests take only the cancel.
    auto partCall = [&](std::uint64_t part, std::uint64_t length) {
        Call call{"PUT", path, {{"partNumber", std::to_string(part + 1)}, {"uploadId", *uploadId}},
                  {{"Content-Length", std::to_string(length)}}, {}};
        call.cancel = conditions.cancel;
        call.pacing = conditions.pacing;
        return call;
    };
    // Sized in full before any thread starts: each worker writes only the elements of the parts it
    // claimed, so no lock is needed and the order of arrival does not matter. Growing the vector
    // instead would break this.
    std::vector<std::string> etags(static_cast<std::size_t>(partCount));

    if (seal) {
        // One cipher stream over the whole object: parts are sealed in order, one at a time, each
        // made once in memory so its hash and its bytes agree.
        SealedStream stream(source.readAt, source.size, &*sealer);
        // Reused for each part. It is overwritten only after sendPart has returned, so the body
        // being sent does not change under the call.
        std::vector<std::uint8_t> partBuffer;
        for (std::uint64_t part = 0; part < partCount; ++part) {
            // The last part takes what remains: 20 MiB in parts of 8 MiB gives 8, 8 and 4. The
            // sizes count stored bytes, while the stream is given the size of the unsealed source.
            std::uint64_t length = std::min(partSize, storedSize - part * partSize);
            partBuffer.resize(static_cast<std::size_t>(length));
            if (auto status = stream.read(partBuffer.data(), partBuffer.size()); !status.ok()) {
                return abortWith(status.error());
            }
            Call call = partCall(part, length);
            call.payloadHash = crypto::Sha256::hexDigest(partBuffer);
            call.body = BodySource::fromMemory(partBuffer);
            auto etag = sendPart(std::move(call));
            if (!etag.ok()) return abortWith(etag.error());
            etags[static_cast<std::size_t>(part)] = std::move(etag.value());
        }
    } else {
        // Plain parts are independent: several go up at once, each hashed and streamed from the
        // source by the thread that sends it. The first failure stops the others.
        std::atomic<std::uint64_t> next{0};
        std::mutex failureMutex;
        std::optional<Error> failure;
        // Keeps the first error only; later ones are often just consequences of the same trouble,
        // and the caller can report one.
        auto fail = [&](Error error) {
            std::lock_guard lock(failureMutex);
            if (!failure) failure = std::move(error);
        };
        auto worker = [&] {
            for (;;) {
                {
                    // Checked before a part is claimed, so a failure stops new parts but lets
                    // those already being sent run to their end.
                    std::lock_guard lock(failureMutex);
                    if (failure) return;
                }
                // The atomic increment hands each index to exactly one worker. The counter runs
                // past partCount as the workers finish, which the next check catches.
                std::uint64_t part = next++;
                if (part >= partCount) return;
                // The offset addresses the source directly, which holds only because plain bytes
                // are stored as they are; storedSize must be the source's own size here.
                std::uint64_t offset = part * partSize;
                std::uint64_t length = std::min(partSize, storedSize - offset);
                auto hash = payloadHashOf(source.readAt, offset, length);
                if (!hash.ok()) return fail(hash.error());
                Call call = partCall(part, length);
                call.payloadHash = std::move(hash.value());
                call.body = source.body(offset, length);
                auto etag = sendPart(std::move(call));
                if (!etag.ok()) return fail(etag.error());
                etags[static_cast<std::size_t>(part)] = std::move(etag.value());
            }
        };
        // The calling thread works too, hence the minus one: a limit of 4 with 3 parts starts 2
        // helpers. A limit of 0 counts as 1 and leaves all parts to the calling thread.
        std::size_t helpers = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max<std::size_t>(limits_.parallelParts, 1), partCount) - 1);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(worker);
        worker();
        // Joining comes before the failure is read and before any abort: after it no thread
        // touches the shared locals, so the read needs no lock, and no part is still being sent
        // when the upload is aborted.
        for (auto& thread : threads) thread.join();
        if (failure) return abortWith(*failure);
    }

    auto completed = completeMultipartUpload(path, *uploadId, etags, conditions,
                                             [&key](long status, const TransportResponse& answer) {
                                                 // Rebuilt with the status handed in, because an
                                                 // error reported inside a 200 answer arrives here as
                                                 // 500 and must not be read as a success.
                                                 TransportResponse refusal{status, answer.headers, answer.body};
                                                 return uploadFailure(key, refusal);
                                             });
    if (!completed.ok()) {
        abortMultipartUpload(key, *uploadId);
        return completed.error();
    }
    return completed;
}

// Sends the ordered part list that turns the parts into one object and returns the new ETag
// without its quotes. It does not abort on failure; both callers do that, as they know the key.
Result<std::string> R2Client::completeMultipartUpload(
    const std::string& path, const std::string& uploadId, const std::vector<std::string>& etags,
    const PutConditions& conditions, const std::function<Error(long, const TransportResponse&)>& failure) const {
    std::string document = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < etags.size(); ++i) {
        // The position in the list gives the part number, so etags[0] must belong to part 1 and no
        // entry may be left out. ETags usually come with quotes, hence the escaping.
        document += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + xmlEscape(etags[i]) +
                    "</ETag></Part>";
    }
    document += "</CompleteMultipartUpload>";
    Call complete{"POST", path, {{"uploadId", uploadId}},
                  {{"Content-Type", "application/xml"}, {"Content-Length", std::to_string(document.size())}}, {}};
    // The write conditions go out with this request, since the object only comes into being here;
    // the upload itself does not send them with its parts.
    addPutConditions(complete.headers, conditions);
    complete.cancel = conditions.cancel;
    complete.payloadHash = crypto::Sha256::hexDigest(std::string_view(document));
    complete.body = BodySource::fromMemory(bytesOf(document));
    auto completed = execute(complete);
    if (!completed.ok()) return completed.error();
    // The service may answer 200 and still report an error in the body.
    std::string_view completedBody = bodyText(completed.value());
    auto probe = probeXml(completedBody, "ETag");
    if (!isSuccess(completed->status) || probe.rootIsError) {
        return failure(isSuccess(completed->status) ? 500 : completed->status, completed.value());
    }
    // An accepted answer that names no ETag gives an empty string rather than an error, as the
    // object has been stored by then.
    return stripQuotes(probe.found.value_or(""));
}

void R2Client::abortMultipartUpload(const std::string& key, const std::string& uploadId) const {
    Call call{"DELETE", objectPath(key), {{"uploadId", uploadId}}, {}, {}};
    // Best effort, and never cancelled: it runs after a cancel too, within a stop's time. The error
    // being reported is the one that made us abort; a bucket that does not answer soon is not
    // waited for (parts left behind are the service's to expire).
    call.firstByteTimeout = std::chrono::milliseconds(500);
    (void)execute(call);
}

// Copies inside the service, one part after another, without the bytes passing through this
// process. The head must describe the source as it is now: its size sets the ranges and its ETag
// guards them.
Status R2Client::copyInParts(const std::string& fromKey, const std::string& toKey, const ObjectHead& head) const {
    std::string path = objectPath(toKey);
    std::uint64_t size = static_cast<std::uint64_t>(head.size);
    std::uint64_t partSize = std::max(limits_.copyPartSize, (size + limits_.maximumParts - 1) / limits_.maximumParts);
    std::uint64_t partCount = (size + partSize - 1) / partSize;

    // A copy made of parts does not take over the source's metadata by itself.
    Call create{"POST", path, {{"uploads", std::nullopt}}, {{"Content-Type", head.contentType}}, {}};
    for (const auto& [name, value] : head.userMetadata) create.headers.emplace_back(std::string(kUserMetadataPrefix) + name, value);
    // The service copies the stored bytes unchanged, so a sealed object stays sealed. Without the
    // marker and the fingerprint the copy would no longer be recognisable as such.
    if (head.encryptedMarker) create.headers.emplace_back(kEncryptedMarkerName, kEncryptedMarkerValue);
    if (!head.keyFingerprint.empty()) create.headers.emplace_back(kKeyFingerprintName, head.keyFingerprint);
    auto created = execute(create);
    if (!created.ok()) return created.error();
    if (!isSuccess(created->status)) return r2Error(created->status, "Failed to copy object");
    std::string_view createdBody = bodyText(created.value());
    auto uploadId = probeXml(createdBody, "UploadId").found;
    if (!uploadId || uploadId->empty()) return r2Error(500, "Failed to copy object");
    auto abortWith = [&](Error error) -> Status {
        abortMultipartUpload(toKey, *uploadId);
        return error;
    };

    std::string source = R2Endpoint::copySource(settings_.bucketName, fromKey);
    std::vector<std::string> etags;
    for (std::uint64_t part = 0; part < partCount; ++part) {
        // Ranges include both ends, hence the minus one: 2500 bytes in parts of 1000 give 0-999,
        // 1000-1999 and 2000-2499.
        std::uint64_t first = part * partSize;
        std::uint64_t last = std::min(size, first + partSize) - 1;
        Call call{"PUT", path, {{"partNumber", std::to_string(part + 1)}, {"uploadId", *uploadId}},
                  {{"x-amz-copy-source", source},
                   {"x-amz-copy-source-range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}},
                  {}};
        // Ties each part to the same version of the source. If the source is replaced midway, the
        // next part is refused instead of mixing two versions in one object. A head without an
        // ETag gives no such guard.
        if (!head.etag.empty()) call.headers.emplace_back("x-amz-copy-source-if-match", head.etag);
        auto response = execute(call);
        if (!response.ok()) return abortWith(response.error());
        if (!isSuccess(response->status)) return abortWith(r2Error(response->status, "Failed to copy object"));
        std::string_view body = bodyText(response.value());
        // Part copies can also answer 200 with an error document, and the ETag comes in the body
        // here, not in a header as with uploaded parts.
        auto probe = probeXml(body, "ETag");
        if (probe.rootIsError || !probe.found) return abortWith(r2Error(500, "Failed to copy object"));
        etags.push_back(*probe.found);
    }
    // Empty conditions mean that an object already stored under the target key is replaced, and
    // that no cancel applies to this request.
    auto completed = completeMultipartUpload(path, *uploadId, etags, {}, [](long status, const TransportResponse&) {
        return r2Error(status, "Failed to copy object");
    });
    if (!completed.ok()) return abortWith(completed.error());
    return Status::success();
}

}  // namespace velmora::r2

/*
 * Hands out a stored object piece by piece: with a sealer the nonce, the encrypted plaintext and
 * the tag, without one the plaintext alone. The progress counters live on between calls, so a read
 * may end inside any of these parts and the next one goes on from there.
 */
#include "core/r2/SealedStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::r2 {

Status SealedStream::read(std::uint8_t* out, std::size_t count) {
    while (count > 0) {
        if (sealer_ && nonceDone_ < crypto::kNonceSize) {
            std::size_t n = std::min(count, crypto::kNonceSize - nonceDone_);
            std::memcpy(out, sealer_->nonce().data() + nonceDone_, n);
            nonceDone_ += n;
            out += n;
            count -= n;
        } else if (plainDone_ < plainSize_) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, plainSize_ - plainDone_));
            if (auto status = readAt_(plainDone_, out, n); !status.ok()) return status;
            if (sealer_) {
                if (auto status = sealer_->update({out, n}, out); !status.ok()) return status;
            }
            plainDone_ += n;
            out += n;
            count -= n;
        } else if (sealer_) {
            // The tag covers the whole plaintext, so finish() waits until all of it went through
            // update(), and runs once.
            if (!tag_) {
                auto tag = sealer_->finish();
                if (!tag.ok()) return tag.error();
                tag_ = tag.value();
            }
            std::size_t n = std::min(count, crypto::kTagSize - tagDone_);
            // count is above zero here, so n is zero only once the whole tag is out; without this
            // return the loop would spin.
            if (n == 0) return Error{"POSIX", EIO, "Upload source ended early"};
            std::memcpy(out, tag_->data() + tagDone_, n);
            tagDone_ += n;
            out += n;
            count -= n;
        } else {
            return Error{"POSIX", EIO, "Upload source ended early"};
        }
    }
    return Status::success();
}

}  // namespace velmora::r2

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::http {

using Bytes = std::vector<std::uint8_t>;

// Decodes a body in chunked transfer coding that begins with the first chunk-size line.
//
// Returns the concatenated chunk data once a zero-size chunk is seen (nothing after it is looked
// at: no trailer or final CR LF is required). When the input ends before that, or a size line is
// not UTF-8 or not hexadecimal (a minus sign included), the result is absent, except that with
// `allowIncomplete` a non-empty partial result is returned. A size line longer than
// ChunkedDecoder::kMaxSizeLine bytes counts as unreadable (it bounds what the server buffers). After chunk data, a CR LF is skipped
// when present; otherwise the next size line is looked for right there.
std::optional<Bytes> decodeChunkedData(std::span<const std::uint8_t> input, bool allowIncomplete);

// The same decoding, fed as bytes arrive, with output handed to a sink piece by piece, so a large
// body never has to be held or decoded twice. For a complete input, split anywhere, the bytes given
// to the sink are exactly what decodeChunkedData returns; only the data of chunks that arrived whole
// counts as "committed".
//
// Not thread-safe; one instance per request.
class ChunkedDecoder {
public:
    // `sink` receives decoded bytes; they may belong to a chunk that has not arrived whole yet.
    using Sink = std::function<void(const std::uint8_t* data, std::size_t size)>;

    explicit ChunkedDecoder(Sink sink);

    // Consumes bytes. Returns the number of bytes consumed: all of them, unless the zero-size chunk
    // was seen (then the rest is left over, unexamined).
    std::size_t feed(const std::uint8_t* data, std::size_t size);

    // True once the zero-size chunk has been read.
    bool finished() const { return state_ == State::Done; }
    // True when a size line could not be read; the decoder ignores all further input.
    bool failed() const { return state_ == State::Failed; }
    // Bytes of chunks that arrived whole (what decodeChunkedData(..., true) would return).
    std::uint64_t committedSize() const { return committed_; }
    // Bytes handed to the sink so far (committed plus the part of a chunk still arriving).
    std::uint64_t deliveredSize() const { return delivered_; }

    // Longest size line accepted; a longer one counts as unreadable.
    static constexpr std::size_t kMaxSizeLine = 4096;

private:
    enum class State { SizeLine, Data, AfterData, Done, Failed };

    void finishSizeLine();

    Sink sink_;
    State state_ = State::SizeLine;
    std::string line_;             // size line collected so far (may hold a pending CR)
    std::uint64_t remaining_ = 0;  // bytes of the current chunk still to come
    std::uint8_t afterData_[2]{};  // bytes seen after a chunk's data, looking for CR LF
    std::size_t afterDataCount_ = 0;
    std::uint64_t committed_ = 0;
    std::uint64_t delivered_ = 0;
};

}  // namespace velmora::http

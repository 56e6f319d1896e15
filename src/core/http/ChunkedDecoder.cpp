/*
 * Turns a chunked body back into plain bytes in two ways that share one size-line parser and one
 * CR LF search, so both judge a line alike. decodeChunkedData walks a complete buffer, while
 * ChunkedDecoder::feed is a state machine that keeps its place between calls: SizeLine, Data,
 * AfterData and round again, until a zero size leads to Done or an unreadable line to Failed. Data
 * goes straight to the sink; size lines and the bytes after a chunk are held back. A change of
 * rules in one decoder needs the same change in the other.
 */
#include "core/http/ChunkedDecoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/util/Text.h"

namespace velmora::http {
namespace {

// Reads a chunk-size line (without its CR LF). Extensions after ";" are dropped. A leading "+" is
// allowed; a minus sign or anything not hexadecimal makes the line unreadable.
std::optional<std::uint64_t> parseSizeLine(std::string_view line) {
    if (!text::isValidUtf8(line)) return std::nullopt;
    std::string_view trimmed = text::trimSpacesAndTabs(line);
    std::string_view first = trimmed;
    // The first non-empty piece between semicolons, or the trimmed line when there is none.
    std::size_t start = 0;
    bool found = false;
    while (start <= trimmed.size()) {
        std::size_t end = trimmed.find(';', start);
        if (end == std::string_view::npos) end = trimmed.size();
        // Empty pieces are skipped, so ";;1A;x" gives "1A", or 26. A piece of blanks counts as
        // found and is trimmed to nothing below, so "; ;5" is unreadable.
        if (end > start) {
            first = trimmed.substr(start, end - start);
            found = true;
            break;
        }
        start = end + 1;
    }
    if (!found) first = trimmed;
    first = text::trimSpacesAndTabs(first);
    if (!first.empty() && first.front() == '+') first.remove_prefix(1);
    if (first.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : first) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        // The top four bits must be clear before the shift, or they would be lost and a huge size
        // would wrap to a small one. Sixteen significant digits fit; leading zeros cost nothing.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

// Returns the CR of the first CR LF, or null. A lone CR is stepped over, so in "\r\r\n" the second
// CR is found; a CR as the very last byte does not match.
const std::uint8_t* findCrLf(const std::uint8_t* begin, const std::uint8_t* end) {
    for (const std::uint8_t* p = begin; p + 1 < end; ++p) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
        if (!p || p + 1 >= end) return nullptr;
        if (p[1] == '\n') return p;
    }
    return nullptr;
}

}  // namespace

std::optional<Bytes> decodeChunkedData(std::span<const std::uint8_t> input, bool allowIncomplete) {
    Bytes result;
    const std::uint8_t* pos = input.data();
    const std::uint8_t* end = input.data() + input.size();
    while (pos < end) {
        const std::uint8_t* lineEnd = findCrLf(pos, end);
        if (!lineEnd || static_cast<std::size_t>(lineEnd - pos) > ChunkedDecoder::kMaxSizeLine) break;
        auto size = parseSizeLine(std::string_view(reinterpret_cast<const char*>(pos),
                                                   static_cast<std::size_t>(lineEnd - pos)));
        if (!size) break;
        if (*size == 0) return result;
        const std::uint8_t* data = lineEnd + 2;
        // Compared as a count of bytes left, because adding an enormous size to the pointer first
        // could overflow. A chunk cut short adds nothing to the result.
        if (static_cast<std::uint64_t>(end - data) < *size) break;
        result.insert(result.end(), data, data + *size);
        pos = data + *size;
        if (end - pos >= 2 && pos[0] == '\r' && pos[1] == '\n') pos += 2;
    }
    // Every break above lands here, whether the input ran out or a line was unreadable.
    if (allowIncomplete && !result.empty()) return result;
    return std::nullopt;
}

ChunkedDecoder::ChunkedDecoder(Sink sink) : sink_(std::move(sink)) {}

// Both ways of completing a line in feed end here. The line is cleared whatever the outcome, so
// the next one starts empty.
void ChunkedDecoder::finishSizeLine() {
    auto size = parseSizeLine(line_);
    line_.clear();
    if (!size) {
        state_ = State::Failed;
    } else if (*size == 0) {
        state_ = State::Done;
    } else {
        remaining_ = *size;
        state_ = State::Data;
    }
}

std::size_t ChunkedDecoder::feed(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        switch (state_) {
            case State::Done:
                return i;
            case State::Failed:
                return size;
            case State::SizeLine: {
                // The line ends at the first CR LF; a CR may have been the last byte of the last feed.
                if (!line_.empty() && line_.back() == '\r' && data[i] == '\n') {
                    line_.pop_back();
                    ++i;
                    finishSizeLine();
                    break;
                }
                const std::uint8_t* start = data + i;
                const std::uint8_t* stop = data + size;
                const std::uint8_t* crlf = findCrLf(start, stop);
                if (crlf) {
                    line_.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(crlf - start));
                    i += static_cast<std::size_t>(crlf - start) + 2;
                    if (line_.size() > kMaxSizeLine) {
                        state_ = State::Failed;
                        return size;
                    }
                    finishSizeLine();
                } else {
                    line_.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(stop - start));
                    i = size;
                    // One byte over the limit is tolerated because it may be a pending CR. If it
                    // is not, the line is still refused once more of it arrives.
                    if (line_.size() > kMaxSizeLine + 1) state_ = State::Failed;
                }
                break;
            }
            case State::Data: {
                // The minimum is taken in 64 bits, so narrowing to size_t cannot cut off a large
                // remaining_.
                std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size - i));
                sink_(data + i, take);
                delivered_ += take;
                remaining_ -= take;
                i += take;
                if (remaining_ == 0) {
                    // A chunk of 5 that arrives as 3 and 2 bytes shows delivered 3, committed 0
                    // after the first part, then 5 and 5.
                    committed_ = delivered_;
                    state_ = State::AfterData;
                    afterDataCount_ = 0;
                }
                break;
            }
            case State::AfterData: {
                // Skip a CR LF right after the data; anything else starts the next size line.
                afterData_[afterDataCount_++] = data[i++];
                if (afterDataCount_ == 2) {
                    // The state changes before the nested feed, so the replayed bytes are read as
                    // a size line and not as AfterData again. They cannot complete a line, so the
                    // recursion is one level deep.
                    state_ = State::SizeLine;
                    if (!(afterData_[0] == '\r' && afterData_[1] == '\n')) {
                        // Not CR LF: both bytes belong to the next size line. Re-run them through it.
                        std::uint8_t replay[2] = {afterData_[0], afterData_[1]};
                        afterDataCount_ = 0;
                        feed(replay, 2);
                    }
                    afterDataCount_ = 0;
                } else if (afterData_[0] != '\r') {
                    // A first byte other than CR settles it without waiting for a second: in
                    // "5\r\nhello3\r\n" the "3" already opens the next size line.
                    state_ = State::SizeLine;
                    std::uint8_t replay = afterData_[0];
                    afterDataCount_ = 0;
                    feed(&replay, 1);
                }
                break;
            }
        }
    }
    return size;
}

}  // namespace velmora::http

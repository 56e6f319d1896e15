#include "core/http/RequestReader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/util/FileIO.h"
#include "core/util/Text.h"

namespace velmora::http {
namespace {

constexpr std::uint8_t kHeadEnd[] = {'\r', '\n', '\r', '\n'};

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

// The comma-separated members of a header value, trimmed and in lower case; empty ones skipped.
std::vector<std::string> tokens(std::string_view value) {
    std::vector<std::string> out;
    for (;;) {
        std::size_t comma = value.find(',');
        std::string_view member = text::trimSpacesAndTabs(value.substr(0, comma));
        if (!member.empty()) out.push_back(text::toLowerAscii(member));
        if (comma == std::string_view::npos) return out;
        value.remove_prefix(comma + 1);
    }
}

bool hasToken(const std::string* value, std::string_view token) {
    if (!value) return false;
    auto all = tokens(*value);
    return std::find(all.begin(), all.end(), token) != all.end();
}

}  // namespace

RequestReader::RequestReader(Options options) : options_(std::move(options)) {
    request_.body = RequestBody(options_.spoolDirectory, options_.spoolThreshold, options_.fileSystem);
}

bool RequestReader::hostAllowed(std::string_view host, const std::vector<std::string>& extraHostNames) {
    std::string value = text::toLowerAscii(text::trimSpacesAndTabs(host));
    std::string name;
    if (!value.empty() && value.front() == '[') {
        std::size_t close = value.find(']');
        if (close == std::string::npos) return false;
        name = value.substr(0, close + 1);
        std::string_view rest = std::string_view(value).substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
    } else {
        std::size_t colon = value.find(':');
        name = value.substr(0, colon);
    }
    if (name == "127.0.0.1" || name == "localhost" || name == "[::1]") return true;
    return std::any_of(extraHostNames.begin(), extraHostNames.end(),
                       [&](const std::string& alias) { return text::toLowerAscii(alias) == name; });
}

RequestReader::Progress RequestReader::reject(std::string status) {
    rejectStatus_ = std::move(status);
    continueDue_ = false;  // a refused request is not invited to send its body
    phase_ = Phase::Done;
    return Progress::Reject;
}

RequestReader::Progress RequestReader::fail(const Error& error) {
    // The body could not be kept: the spool folder's disk is full, or it failed.
    return reject(fileio::isDiskFull(error) ? "507 Insufficient Storage" : "500 Internal Server Error");
}

RequestReader::Progress RequestReader::feed(const std::uint8_t* data, std::size_t size) {
    switch (phase_) {
        case Phase::Done:
            return Progress::NeedMore;
        case Phase::FixedBody:
        case Phase::ChunkedBody:
            return consumeBody(data, size);
        case Phase::Head:
            break;
    }
    // Only as much as the head limit allows stays in the head buffer; the rest waits for the body.
    std::size_t oldSize = head_.size();
    head_.insert(head_.end(), data, data + size);
    std::size_t searchStart = searchFrom_;
    auto it = std::search(head_.begin() + static_cast<std::ptrdiff_t>(searchStart), head_.end(),
                          std::begin(kHeadEnd), std::end(kHeadEnd));
    if (it == head_.end()) {
        if (head_.size() > options_.maxHeadBytes) return reject("431 Request Header Fields Too Large");
        searchFrom_ = head_.size() >= 3 ? head_.size() - 3 : 0;
        return Progress::NeedMore;
    }
    std::size_t headEnd = static_cast<std::size_t>(it - head_.begin());
    if (headEnd > options_.maxHeadBytes) return reject("431 Request Header Fields Too Large");
    (void)oldSize;
    return parseHead(headEnd);
}

RequestReader::Progress RequestReader::parseHead(std::size_t headEnd) {
    std::string_view block(reinterpret_cast<const char*>(head_.data()), headEnd);
    if (!text::isValidUtf8(block)) return reject("400 Bad Request");
    auto lines = splitLines(block);

    // Request line: split at each single space; consecutive spaces give empty words.
    std::vector<std::string_view> words;
    std::string_view requestLine = lines.front();
    std::size_t start = 0;
    for (;;) {
        std::size_t space = requestLine.find(' ', start);
        if (space == std::string_view::npos) {
            words.push_back(requestLine.substr(start));
            break;
        }
        words.push_back(requestLine.substr(start, space - start));
        start = space + 1;
    }
    if (words.size() < 2) return reject("400 Bad Request");
    request_.method.clear();
    for (char c : words[0]) request_.method.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
    std::string_view target = words[1];
    // The absolute form ("http://127.0.0.1:9876/Velmora/a.txt") names its host in place of the
    // Host header; the path follows it.
    std::optional<std::string> targetHost;
    if (target.size() > 7 && text::toLowerAscii(target.substr(0, 7)) == "http://") {
        std::size_t pathStart = target.find_first_of("/?", 7);
        targetHost = std::string(target.substr(7, pathStart == std::string_view::npos ? std::string_view::npos : pathStart - 7));
        target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
    }
    // The query is no part of the name: a "?" in a name comes escaped.
    if (auto mark = target.find('?'); mark != std::string_view::npos) {
        request_.query = std::string(target.substr(mark + 1));
        target = target.substr(0, mark);
    }
    auto decoded = text::percentDecode(target);
    request_.path = decoded ? *decoded : std::string(target);
    request_.pathDecoded = decoded.has_value();
    bool http11 = words.size() >= 3 && words.back() == "HTTP/1.1";

    // Framing headers must not be ambiguous: a proxy or the client could read them otherwise
    // than we do (request smuggling, a body cut at a different place).
    int hostLines = 0;
    std::vector<std::string> lengthValues;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        if (name.empty()) {
            // A line that begins with a colon loses it; the rest splits at its first colon.
            std::size_t second = value.find(':');
            if (second == std::string_view::npos) continue;
            name = value.substr(0, second);
            value = value.substr(second + 1);
            if (name.empty()) continue;
        }
        if (value.empty()) continue;
        std::string key = text::toLowerAscii(text::trimSpacesAndTabs(name));
        std::string trimmed(text::trimSpacesAndTabs(value));
        if (key == "host") ++hostLines;
        if (key == "content-length") lengthValues.push_back(trimmed);
        request_.headers[std::move(key)] = std::move(trimmed);
    }
    if (hostLines > 1) return reject("400 Bad Request");
    if (targetHost) request_.headers["host"] = *targetHost;

    // A web page must not be able to reach the drive through a name that resolves here.
    if (const std::string* host = request_.header("host"); host && !hostAllowed(*host, options_.extraHostNames))
        return reject("403 Forbidden");

    if (const std::string* expect = request_.header("expect");
        expect && text::toLowerAscii(*expect).find("100-continue") != std::string::npos)
        continueDue_ = true;

    std::size_t bodyStart = headEnd + 4;
    std::vector<std::uint8_t> rest(head_.begin() + static_cast<std::ptrdiff_t>(bodyStart), head_.end());
    head_.clear();
    head_.shrink_to_fit();

    keepAlive_ = http11 && !hasToken(request_.header("connection"), "close");

    if (const std::string* transferEncoding = request_.header("transfer-encoding")) {
        // Only chunked is decoded; a body in any other coding would be stored as if it were plain.
        int chunked = 0;
        for (const std::string& coding : tokens(*transferEncoding)) {
            if (coding != "chunked") return reject("501 Not Implemented");
            ++chunked;
        }
        if (chunked != 1) return reject("400 Bad Request");
        keepAlive_ = false;
        phase_ = Phase::ChunkedBody;
        decoder_ = std::make_unique<ChunkedDecoder>([this](const std::uint8_t* d, std::size_t n) {
            if (bodyStatus_.ok()) bodyStatus_ = request_.body.append(d, n);
        });
        return consumeBody(rest.data(), rest.size());
    }
    if (lengthValues.empty()) {
        // Without a length there is no body; a save must say how long its content is.
        if (request_.method == "PUT") return reject("411 Length Required");
        expectedLength_ = 0;
    } else {
        auto length = parseContentLength(lengthValues);
        if (!length) return reject("400 Bad Request");
        expectedLength_ = *length;
    }
    phase_ = Phase::FixedBody;
    return consumeBody(rest.data(), rest.size());
}

std::optional<std::uint64_t> RequestReader::parseContentLength(const std::vector<std::string>& values) {
    std::optional<std::uint64_t> agreed;
    for (const std::string& value : values) {
        // A list ("5, 5") is allowed when every member is the same number.
        std::string_view rest = value;
        for (;;) {
            std::size_t comma = rest.find(',');
            std::string_view member = text::trimSpacesAndTabs(rest.substr(0, comma));
            if (member.empty() || member.size() > 19) return std::nullopt;
            std::uint64_t number = 0;
            for (char c : member) {
                if (c < '0' || c > '9') return std::nullopt;
                number = number * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            if (agreed && *agreed != number) return std::nullopt;
            agreed = number;
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
    }
    return agreed;
}

RequestReader::Progress RequestReader::consumeBody(const std::uint8_t* data, std::size_t size) {
    if (phase_ == Phase::FixedBody) {
        // The body is exactly the declared length; bytes after it begin the next request.
        std::uint64_t wanted = expectedLength_ - request_.body.size();
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, size));
        if (auto appended = request_.body.append(data, take); !appended.ok()) return fail(appended.error());
        if (request_.body.size() >= expectedLength_) {
            leftover_.assign(data + take, data + size);
            phase_ = Phase::Done;
            return Progress::Ready;
        }
        return Progress::NeedMore;
    }
    // Chunked.
    if (decoder_->committedSize() == 0 && !rawChunkedOverflow_) {
        if (rawChunked_.size() + size <= options_.spoolThreshold) {
            rawChunked_.insert(rawChunked_.end(), data, data + size);
        } else {
            rawChunkedOverflow_ = true;
            rawChunked_.clear();
            rawChunked_.shrink_to_fit();
        }
    }
    decoder_->feed(data, size);
    if (!bodyStatus_.ok()) return fail(bodyStatus_.error());
    // A size line that does not read leaves no way to find the rest of the body.
    if (decoder_->failed()) return reject("400 Bad Request");
    if (decoder_->committedSize() > 0 && !rawChunked_.empty()) {
        rawChunked_.clear();
        rawChunked_.shrink_to_fit();
        rawChunkedOverflow_ = true;
    }
    if (decoder_->finished()) {
        phase_ = Phase::Done;
        return Progress::Ready;
    }
    return Progress::NeedMore;
}

RequestReader::Progress RequestReader::finish() {
    if (phase_ != Phase::ChunkedBody) {
        // Before the end of the head or of a fixed-length body: nothing to answer.
        if (phase_ == Phase::Done) return Progress::NeedMore;
        phase_ = Phase::Done;
        return Progress::Close;
    }
    // The peer went away before the zero-size chunk: hand over what arrived whole, or else the
    // raw bytes, and mark the body incomplete so nobody stores it as the client's content.
    phase_ = Phase::Done;
    request_.bodyComplete = false;
    if (decoder_->committedSize() > 0) {
        if (auto cut = request_.body.truncate(decoder_->committedSize()); !cut.ok()) return fail(cut.error());
    } else if (!rawChunkedOverflow_) {
        request_.body.assign(std::move(rawChunked_));
    } else {
        if (auto cut = request_.body.truncate(0); !cut.ok()) return fail(cut.error());
    }
    return Progress::Ready;
}

}  // namespace velmora::http

// Feeds arbitrary bytes through the request framing exactly as the server does (split into
// receives at points chosen by the input), and checks the incremental chunked decoder against
// decodeChunkedData on the same bytes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/http/ChunkedDecoder.h"
#include "core/http/RequestReader.h"

using namespace velmora::http;

namespace {
std::string toLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::size_t step = static_cast<std::size_t>(data[0] % 64) + 1;
    data += 1;
    size -= 1;

    // Framing: spool threshold small so the file path is exercised too.
    static const std::filesystem::path spool = std::filesystem::temp_directory_path() / "velmora-fuzz-spool";
    RequestReader::Options options;
    options.spoolDirectory = spool;
    options.spoolThreshold = 256;
    options.maxHeadBytes = 2048;
    RequestReader reader(options);
    auto progress = RequestReader::Progress::NeedMore;
    for (std::size_t at = 0; at < size && progress == RequestReader::Progress::NeedMore; at += step) {
        progress = reader.feed(data + at, std::min(step, size - at));
        reader.takeContinue();
    }
    if (progress == RequestReader::Progress::NeedMore) progress = reader.finish();
    if (progress == RequestReader::Progress::Ready) {
        HttpRequest request = reader.takeRequest();
        // A ready fixed-length body is exactly Content-Length bytes (none without the header):
        // never a byte of what followed it, never short.
        const std::string* encoding = request.header("transfer-encoding");
        bool chunked = encoding && toLower(*encoding).find("chunked") != std::string::npos;
        if (!chunked) {
            std::uint64_t expected = 0;
            if (const std::string* length = request.header("content-length")) {
                // The reader refuses anything but agreeing decimal numbers, so the stored (last)
                // value reads as the first number of its list.
                std::string digits = length->substr(0, length->find(','));
                while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.pop_back();
                expected = std::stoull(digits);
            }
            if (request.body.size() != expected) std::abort();
        }
    }

    // Chunked decoding: incremental and whole-input decoding agree on complete inputs.
    auto whole = decodeChunkedData({data, size}, false);
    std::string incremental;
    ChunkedDecoder decoder([&](const std::uint8_t* d, std::size_t n) {
        incremental.append(reinterpret_cast<const char*>(d), n);
    });
    for (std::size_t at = 0; at < size && !decoder.finished(); at += step) decoder.feed(data + at, std::min(step, size - at));
    if (whole.has_value() != decoder.finished()) std::abort();
    if (whole && std::string(whole->begin(), whole->end()) != incremental) std::abort();
    if (!whole) {
        auto lenient = decodeChunkedData({data, size}, true);
        std::string committed = incremental.substr(0, static_cast<std::size_t>(decoder.committedSize()));
        if (lenient.value_or(Bytes{}) != Bytes(committed.begin(), committed.end())) std::abort();
    }
    return 0;
}

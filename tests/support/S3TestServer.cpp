/*
 * Gives tests an S3 server and the calls to prepare and inspect its buckets. The constructor takes
 * two endpoints from the environment, or runs a script that prints them, and the destructor stops
 * what was started here. Object calls go signed to directEndpoint_, while fault and log calls go
 * unsigned to endpoint_; both end in perform(), which makes one libcurl exchange. An unexpected
 * status is recorded as a gtest failure and a fallback value is returned, so the test runs on.
 */
#include "support/S3TestServer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

namespace velmora::test {
namespace {

// Used when a request sets no timeoutMs of its own; note that this one is in seconds.
constexpr long kRequestTimeoutSeconds = 60;

// Gives lower-case hex, high half of each byte first, so 0x0F becomes "0f" and the 32-byte digest
// 64 characters.
std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    return hex;
}

std::string lower(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char above 0x7F can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

// A single-quoted shell word.
std::string shellQuote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
        // quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// State of one exchange, passed to the curl callbacks as their user pointer. `upload` only views
// the request's body, so the request must outlive the transfer; `uploaded` is the read position in
// it.
struct Transfer {
    std::string_view upload;
    std::size_t uploaded = 0;
    SignedResponse* response = nullptr;
};

size_t readBody(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // Never hands out more than is left: a body of 10 bytes with room for 4 goes out as 4, 4 and
    // 2, and after that the result is 0, which means the end to curl.
    size_t n = std::min(size * count, transfer->upload.size() - transfer->uploaded);
    std::copy_n(transfer->upload.data() + transfer->uploaded, n, buffer);
    transfer->uploaded += n;
    return n;
}

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->response->body.append(data, size * count);
    // curl takes any other count than the one it passed as an error and aborts the transfer.
    return size * count;
}

size_t writeHeader(char* data, size_t size, size_t count, void* user) {
    std::string_view line(data, size * count);
    auto* response = static_cast<Transfer*>(user)->response;
    if (line.starts_with("HTTP/")) {
        response->headers.clear();  // a new response (after 100 Continue)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Names are stored in lower case, so a lookup such as "etag" works however the server
        // spelled it. The split is at the first colon, which keeps a value with colons whole, and
        // trim removes the line end that curl passes along.
        response->headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    return size * count;
}

// Decodes in a single pass and never looks at its own output again, so "&amp;lt;" gives the text
// "&lt;" and not "<".
std::string xmlUnescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        auto semi = text.find(';', i);
        if (semi == std::string_view::npos) {
            // Without a closing semicolon this is no entity, and the rest is copied as it stands.
            out += text.substr(i);
            break;
        }
        std::string_view entity = text.substr(i + 1, semi - i - 1);
        if (entity == "amp") out += '&';
        else if (entity == "lt") out += '<';
        else if (entity == "gt") out += '>';
        else if (entity == "quot") out += '"';
        else if (entity == "apos") out += '\'';
        else if (entity.starts_with("#")) {
            bool hex = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X');
            // "#x41" is read from its third character in base 16 and "#65" from its second in base
            // 10; both give 65, the letter A.
            unsigned long code = std::strtoul(std::string(entity.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10);
            if (code < 0x80) {
                out += static_cast<char>(code);
            } else if (code < 0x800) {
                // From here on the code point is written as UTF-8, six bits to each following
                // byte: 0xE9 becomes C3 A9.
                out += static_cast<char>(0xC0 | (code >> 6));
                out += static_cast<char>(0x80 | (code & 0x3F));
            } else if (code < 0x10000) {
                // Three bytes, for example 0x20AC as E2 82 AC.
                out += static_cast<char>(0xE0 | (code >> 12));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (code >> 18));
                out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            }
        } else {
            // An unknown entity is kept, with its ampersand and semicolon.
            out += text.substr(i, semi - i + 1);
        }
        // Stops on the semicolon; the loop's own step then moves past it.
        i = semi;
    }
    return out;
}

// The text of every <tag>...</tag> in `xml`, unescaped. Listing XML never nests these tags.
std::vector<std::string> elements(std::string_view xml, std::string_view tag) {
    std::vector<std::string> values;
    // The closing bracket is part of the search, so looking for "Key" does not match <KeyCount>.
    std::string open = "<" + std::string(tag) + ">";
    std::string close = "</" + std::string(tag) + ">";
    std::size_t at = 0;
    while ((at = xml.find(open, at)) != std::string_view::npos) {
        at += open.size();
        auto end = xml.find(close, at);
        if (end == std::string_view::npos) break;
        values.push_back(xmlUnescape(xml.substr(at, end - at)));
        at = end + close.size();
    }
    return values;
}

std::string describe(const std::string& what, const SignedResponse& response) {
    // Status 0 is how perform() marks an exchange without an HTTP answer, so the curl error is
    // shown in place of a body.
    if (response.status == 0) return what + ": no answer (" + response.transportError + ")";
    return what + ": HTTP " + std::to_string(response.status) + "\n" + response.body;
}

std::string queryEscape(std::string_view text) {
    // The path encoder leaves slashes alone, but in a query value they must be escaped as well:
    // "a/b c" becomes "a%2Fb%20c".
    std::string out = encodeKeyForPath(text);
    std::string escaped;
    for (char c : out) {
        if (c == '/')
            escaped += "%2F";
        else
            escaped += c;
    }
    return escaped;
}

}  // namespace

// Encodes byte by byte everything except the unreserved characters and the slash, so a key's
// slashes still separate path segments. "a b/c" becomes "a%20b/c", and a UTF-8 character gives one
// escape for each of its bytes.
std::string encodeKeyForPath(std::string_view key) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : key) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

namespace {

// Sends `request`, signed with its credentials when `sign` is set and as it is otherwise.
SignedResponse perform(const SignedRequest& request, bool sign) {
    SignedResponse response;
    CURL* curl = curl_easy_init();
    if (!curl) {
        response.transportError = "curl_easy_init failed";
        return response;
    }
    // Points into `request` and the local `response`, which both live until the transfer is over.
    Transfer transfer{request.body, 0, &response};
    // A hash supplied by the caller is used as it stands, even if it does not match the body.
    std::string hash = request.payloadHash.empty() ? sha256Hex(request.body) : request.payloadHash;
    // The form curl expects is two provider names, region and service; region "us-east-1" gives
    // "aws:amz:us-east-1:s3".
    std::string sigv4 = "aws:amz:" + request.region + ":s3";
    std::string user = request.accessKeyId + ":" + request.secretAccessKey;
    curl_slist* headers = nullptr;
    // The body reaches curl through a callback, so curl cannot hash it before signing; it takes
    // the payload hash from this header.
    if (sign) headers = curl_slist_append(headers, ("x-amz-content-sha256: " + hash).c_str());
    for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (sign) {
        curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
        curl_easy_setopt(curl, CURLOPT_USERPWD, user.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request.timeoutMs > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeoutMs);
    else
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
    // Keeps curl from using signals for its time-outs, which is not safe in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Matches every host, so proxy settings in the environment cannot divert these requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, writeHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    // CUSTOMREQUEST changes only the method word; without NOBODY curl would wait for a body that
    // an answer to HEAD does not have.
    if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // PUT and POST take this path even with an empty body, so that a length of 0 is announced.
    if (!request.body.empty() || request.method == "PUT" || request.method == "POST") {
        // Upload mode sends the body as is, without a Content-Type curl would make up.
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    // An HTTP error such as 404 is still CURLE_OK here, because curl is not told to fail on it.
    // Only a transport failure takes the other branch.
    if (rc == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    } else {
        response.status = 0;
        response.transportError = curl_easy_strerror(rc);
    }
    // curl does not copy the list, so it can be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return response;
}

}  // namespace

SignedResponse sendSignedRequest(const SignedRequest& request) { return perform(request, true); }

// Built on the first call, so tests that never ask for the server do not start one. The destructor
// runs at normal process exit and does the stopping.
S3TestServer& S3TestServer::instance() {
    static S3TestServer server;
    return server;
}

S3TestServer::S3TestServer() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto fromEnvironment = [this] {
        const char* endpoint = std::getenv("VELMORA_TEST_S3_ENDPOINT");
        const char* direct = std::getenv("VELMORA_TEST_S3_DIRECT");
        // Both variables are needed, and an empty one counts as unset. Nothing is stored unless
        // both are there, so the members never hold just one endpoint from here.
        if (!endpoint || !*endpoint || !direct || !*direct) return false;
        endpoint_ = endpoint;
        directEndpoint_ = direct;
        return true;
    };
    if (fromEnvironment()) return;

    // Nobody started the servers for us: start a private pair, kept in a folder of our own so the
    // stop at exit finds them whatever the test main has removed by then.
    std::string parent = (std::filesystem::temp_directory_path() / "velmora-s3-owned-XXXXXX").string();
    // mkdtemp writes the real name over the X characters in place, so `parent` holds the folder's
    // path afterwards.
    if (!::mkdtemp(parent.data())) {
        startError_ = "cannot create a folder for the S3 test server";
        return;
    }
    // Set before the script runs, so the destructor removes the folder even when the start fails.
    // A non-empty value also marks the servers as ours to stop.
    ownedStateParent_ = parent;
    std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/support/s3/fixture";
    // Both paths are quoted, so spaces in them survive the shell that popen starts.
    std::string command = "TMPDIR=" + shellQuote(parent) + " VELMORA_TEST_S3_OWNER_PID=" + std::to_string(::getpid()) +
                          " " + shellQuote(script) + " start";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        startError_ = "cannot run " + script;
        return;
    }
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    int status = ::pclose(pipe);
    std::size_t at = 0;
    while (at < output.size()) {
        auto end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        at = end + 1;
        constexpr std::string_view kExport = "export ";
        if (!line.starts_with(kExport)) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // "export A=b" gives name "A" and value "b". The split is at the first equals sign, so a
        // value may contain more of them. Lines of any other form were skipped above.
        std::string name = line.substr(kExport.size(), eq - kExport.size());
        ::setenv(name.c_str(), line.substr(eq + 1).c_str(), 1);
    }
    // The loop has put the script's exports into this process's environment, so the same check now
    // reads them. A script that exits with 0 but prints no endpoints is a failure too.
    if (status != 0 || !fromEnvironment()) {
        startError_ = "`" + script + " start` failed (exit status " + std::to_string(status) + "); output:\n" + output;
        endpoint_.clear();
        directEndpoint_.clear();
    }
}

S3TestServer::~S3TestServer() {
    // Empty when the endpoints came from the environment: servers that somebody else started are
    // left running.
    if (ownedStateParent_.empty()) return;
    if (std::getenv("VELMORA_TEST_S3_STATE")) {
        std::string command = shellQuote(std::string(VELMORA_SOURCE_DIR) + "/tests/support/s3/fixture") + " stop";
        [[maybe_unused]] int ignored = std::system(command.c_str());
    }
    // With an error code remove_all reports a failure instead of throwing; an exception leaving a
    // destructor would end the process.
    std::error_code error;
    std::filesystem::remove_all(ownedStateParent_, error);
}

// Leaves region, credentials and time-out at the defaults of SignedRequest. The URL must be
// complete and already encoded.
SignedResponse S3TestServer::direct(const std::string& method, const std::string& url, std::string body,
                                    std::vector<std::string> headers) const {
    SignedRequest request;
    request.method = method;
    request.url = url;
    request.body = std::move(body);
    request.headers = std::move(headers);
    return sendSignedRequest(request);
}

std::string S3TestServer::directObjectUrl(const std::string& bucket, std::string_view key) const {
    // The bucket is part of the path, not of the host name. Only the key is encoded: bucket "b"
    // and key "x y" end in "/b/x%20y".
    return directEndpoint_ + "/" + bucket + "/" + encodeKeyForPath(key);
}

// Process id, counter and a random salt keep names apart between calls and between test processes
// running side by side. The name is returned even when the bucket could not be created, with the
// failure recorded.
std::string S3TestServer::createBucket(std::string_view hint) {
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}();
    std::string cleaned;
    for (unsigned char c : hint) {
        char out = std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '-';
        // Drops dashes at the start and runs of them; one left at the end is removed after the
        // loop. "My  Test!" becomes "my-test".
        if (out == '-' && (cleaned.empty() || cleaned.back() == '-')) continue;
        cleaned += out;
        if (cleaned.size() >= 30) break;
    }
    while (!cleaned.empty() && cleaned.back() == '-') cleaned.pop_back();
    // A hint without letters or digits leaves nothing over.
    if (cleaned.empty()) cleaned = "bucket";
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, "-%x-%x-%x", static_cast<unsigned>(::getpid()), counter++, salt & 0xFFFFu);
    std::string name = "t-" + cleaned + suffix;
    // S3 allows 63 characters. The hint is held to 30 and the suffix to 23, so with "t-" a name
    // has at most 55 and the part that makes it unique is not cut.
    if (name.size() > 63) name.resize(63);

    if (!available()) {
        ADD_FAILURE() << "S3 test server unavailable: " << startError_;
        return name;
    }
    auto response = direct("PUT", directEndpoint_ + "/" + name);
    if (response.status != 200) ADD_FAILURE() << describe("creating bucket " + name, response);
    return name;
}

bool S3TestServer::putObject(const std::string& bucket, std::string_view key, std::string_view bytes,
                             const std::map<std::string, std::string>& metadata) {
    std::vector<std::string> headers;
    for (const auto& [name, value] : metadata) {
        // The prefix is added only where it is missing: "color" with value "red" is sent as
        // "x-amz-meta-color: red".
        headers.push_back((name.starts_with("x-amz-meta-") ? name : "x-amz-meta-" + name) + ": " + value);
    }
    auto response = direct("PUT", directObjectUrl(bucket, key), std::string(bytes), std::move(headers));
    if (response.status == 200) return true;
    ADD_FAILURE() << describe("putting " + bucket + "/" + std::string(key), response);
    return false;
}

std::optional<std::string> S3TestServer::getObject(const std::string& bucket, std::string_view key) {
    auto response = direct("GET", directObjectUrl(bucket, key));
    if (response.status == 200) return std::move(response.body);
    // A missing object is an ordinary result and gives nullopt silently. Any other status gives
    // nullopt as well, but fails the test.
    if (response.status != 404) ADD_FAILURE() << describe("getting " + bucket + "/" + std::string(key), response);
    return std::nullopt;
}

bool S3TestServer::deleteObject(const std::string& bucket, std::string_view key) {
    auto response = direct("DELETE", directObjectUrl(bucket, key));
    // S3 answers 204 for a key that does not exist too, so true does not prove that there was
    // something to delete.
    if (response.status == 204 || response.status == 200) return true;
    ADD_FAILURE() << describe("deleting " + bucket + "/" + std::string(key), response);
    return false;
}

bool S3TestServer::objectExists(const std::string& bucket, std::string_view key) {
    auto response = direct("HEAD", directObjectUrl(bucket, key));
    if (response.status == 200) return true;
    if (response.status != 404) ADD_FAILURE() << describe("checking " + bucket + "/" + std::string(key), response);
    return false;
}

// Collects the keys page by page, passing each answer's continuation token to the next request. If
// a page fails, the keys found so far are returned along with the recorded failure.
std::vector<std::string> S3TestServer::listKeys(const std::string& bucket, std::string_view prefix) {
    std::vector<std::string> keys;
    std::string token;
    for (;;) {
        std::string url = directEndpoint_ + "/" + bucket + "?list-type=2&prefix=" + queryEscape(prefix);
        if (!token.empty()) url += "&continuation-token=" + queryEscape(token);
        auto response = direct("GET", url);
        if (response.status != 200) {
            ADD_FAILURE() << describe("listing " + bucket, response);
            return keys;
        }
        for (auto& key : elements(response.body, "Key")) keys.push_back(std::move(key));
        auto truncated = elements(response.body, "IsTruncated");
        auto next = elements(response.body, "NextContinuationToken");
        // Besides the last page, a missing or empty token ends the loop; asking again without one
        // would fetch the first page over and over.
        if (truncated.empty() || truncated.front() != "true" || next.empty() || next.front().empty()) return keys;
        token = next.front();
    }
}

std::map<std::string, std::string> S3TestServer::objectMetadata(const std::string& bucket, std::string_view key) {
    std::map<std::string, std::string> metadata;
    auto response = direct("HEAD", directObjectUrl(bucket, key));
    if (response.status != 200) {
        if (response.status != 404) ADD_FAILURE() << describe("reading metadata of " + std::string(key), response);
        return metadata;
    }
    for (const auto& [name, value] : response.headers) {
        // Names keep their prefix and are in lower case because writeHeader stored them so:
        // metadata put as "Color" comes back as "x-amz-meta-color".
        if (name.starts_with("x-amz-meta-")) metadata[name] = value;
    }
    return metadata;
}

std::string S3TestServer::etag(const std::string& bucket, std::string_view key) {
    auto response = direct("HEAD", directObjectUrl(bucket, key));
    if (response.status != 200) {
        // Unlike objectExists and objectMetadata, this treats a missing object as a test failure.
        ADD_FAILURE() << describe("reading the ETag of " + std::string(key), response);
        return {};
    }
    std::string tag = response.headers["etag"];
    // The header carries the tag in double quotes; callers get it bare.
    std::erase(tag, '"');
    return tag;
}

SignedResponse S3TestServer::control(const std::string& method, const std::string& path, std::string body) const {
    SignedRequest request;
    request.method = method;
    request.url = endpoint_ + "/__velmora/" + path;
    request.body = std::move(body);
    if (!request.body.empty()) request.headers.push_back("Content-Type: application/json");
    return perform(request, false);
}

bool S3TestServer::setFaults(const std::string& bucket, const S3Faults& faults) {
    // The proxy's names; only what is set goes out, so the rest keeps its value.
    nlohmann::json change = nlohmann::json::object();
    // These checks ask whether a field is set, not what it holds, so an explicit false or 0 is
    // still sent and can switch a mode off.
    if (faults.refuseConditionalWrites) change["refuseConditionalWrites"] = *faults.refuseConditionalWrites;
    if (faults.slowDown) change["slowDown"] = *faults.slowDown;
    if (faults.stallListingsMs) change["stallListings"] = *faults.stallListingsMs;
    if (faults.stallAllMs) change["stallAll"] = *faults.stallAllMs;
    if (faults.loseWriteAnswers) change["loseWriteAnswers"] = *faults.loseWriteAnswers;
    if (faults.holdWrites) change["holdWrites"] = *faults.holdWrites;
    if (faults.cutReadsAfterBytes) change["cutReads"] = *faults.cutReadsAfterBytes;
    auto response = control("PUT", "faults/" + bucket, change.dump());
    if (response.status == 200) return true;
    ADD_FAILURE() << describe("setting the fault modes of " + bucket + " to " + change.dump(), response);
    return false;
}

bool S3TestServer::resetFaults(const std::string& bucket) {
    auto response = control("PUT", "faults/" + bucket, R"({"reset":true})");
    if (response.status == 200) return true;
    ADD_FAILURE() << describe("resetting the fault modes of " + bucket, response);
    return false;
}

std::vector<S3LoggedRequest> S3TestServer::requestLog(const std::string& bucket) {
    std::vector<S3LoggedRequest> log;
    auto response = control("GET", "log/" + bucket);
    if (response.status != 200) {
        ADD_FAILURE() << describe("reading the request log of " + bucket, response);
        return log;
    }
    // A log that lost its oldest records would miscount whatever a test asks of it.
    if (auto dropped = response.headers.find("x-velmora-dropped-records");
        dropped != response.headers.end() && dropped->second != "0") {
        // Fails the test but goes on, so the caller still gets the records that are left.
        ADD_FAILURE() << "the request log of " << bucket << " dropped its " << dropped->second << " oldest records";
    }
    // The last argument turns exceptions off: malformed JSON gives a discarded value, which is no
    // array and is reported below.
    auto records = nlohmann::json::parse(response.body, nullptr, false);
    if (!records.is_array()) {
        ADD_FAILURE() << "the request log of " << bucket << " is not a JSON array:\n" << response.body;
        return log;
    }
    for (const auto& record : records) {
        // A field absent from a record becomes an empty string, or 0 for the status.
        log.push_back({record.value("method", ""), record.value("key", ""), record.value("query", ""),
                       record.value("status", 0L)});
    }
    return log;
}

void S3TestServer::clearRequestLog(const std::string& bucket) {
    auto response = control("DELETE", "log/" + bucket);
    if (response.status != 204) ADD_FAILURE() << describe("clearing the request log of " + bucket, response);
}

// Without a key it counts all of the bucket's requests with that method, compared exactly as
// written. An unreadable log counts as 0, but requestLog has then already failed the test.
std::size_t S3TestServer::countRequests(const std::string& bucket, std::string_view method,
                                        std::optional<std::string_view> key) {
    auto log = requestLog(bucket);
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const S3LoggedRequest& request) {
        return request.method == method && (!key || request.key == *key);
    }));
}

}  // namespace velmora::test

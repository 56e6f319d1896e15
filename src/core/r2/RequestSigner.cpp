/*
 * Computes AWS Signature Version 4 for a request and returns the headers to send along with the
 * intermediate texts. Signing first adds the date, payload hash and host headers to a copy of the
 * request, then runs the algorithm over exactly that copy. The algorithm builds the canonical
 * request, hashes it into the string to sign and signs that with a key derived from the secret,
 * date, region and service. The same timestamp feeds the header, the scope and the key, and these
 * must agree for the signature to match.
 */
#include "core/r2/RequestSigner.h"

#include <algorithm>
#include <cstdio>

#include "core/crypto/Sha256.h"
#include "core/util/Text.h"

namespace velmora::r2 {
namespace {

using crypto::Sha256;

// A view without a copy: the text has to outlive the returned span.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Spelled out as ASCII ranges so the answer does not depend on the locale, as that of isalnum
// would.
bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

std::string_view trimBlanksAndLineBreaks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian), so formatting needs no locale or zone.
void civilFromDays(long long z, int& year, unsigned& month, unsigned& day) {
    // Shifts day 0 to 0000-03-01. Years then start in March, which puts the leap day at the end,
    // and eras of 400 years have 146097 days each. 2024-01-02 is day 19724: shifted 739192, era 5,
    // day of era 8707, year of era 23, day of year 307, month index 10. That gives January 2, and
    // January and February add one to the year: 2024.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(y + (month <= 2));
}

std::string formatUtc(std::chrono::system_clock::time_point instant, bool withTime) {
    using namespace std::chrono;
    auto secondsSinceEpoch = floor<seconds>(instant).time_since_epoch().count();
    // Rounds down before 1970 too, where plain division would round towards zero: second -1 gives
    // day -1 and second 86399 of it, which is 1969-12-31 23:59:59.
    long long days = secondsSinceEpoch >= 0 ? secondsSinceEpoch / 86400 : -((-secondsSinceEpoch + 86399) / 86400);
    long long secondOfDay = secondsSinceEpoch - days * 86400;
    int year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, year, month, day);
    char buffer[96];
    if (withTime) {
        std::snprintf(buffer, sizeof buffer, "%04d%02u%02uT%02d%02d%02dZ", year, month, day,
                      static_cast<int>(secondOfDay / 3600), static_cast<int>((secondOfDay / 60) % 60),
                      static_cast<int>(secondOfDay % 60));
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d%02u%02u", year, month, day);
    }
    return buffer;
}

}  // namespace

RequestSigner::RequestSigner(std::string accessKeyId, std::string secretAccessKey, std::string region,
                             std::string service)
    : accessKeyId_(std::move(accessKeyId)),
      secretAccessKey_(std::move(secretAccessKey)),
      region_(std::move(region)),
      service_(std::move(service)) {}

std::string RequestSigner::percentEncode(std::string_view decoded, bool keepSlash) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(decoded.size());
    for (char ch : decoded) {
        // Needed because char may be signed: a byte such as 0xC3 would otherwise be negative and
        // give a wrong index below. It becomes "%C3"; a space becomes "%20", not "+".
        auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c) || (keepSlash && c == '/')) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

std::string RequestSigner::timestamp(std::chrono::system_clock::time_point instant) { return formatUtc(instant, true); }

std::string RequestSigner::dateStamp(std::chrono::system_clock::time_point instant) {
    return formatUtc(instant, false);
}

std::array<std::uint8_t, 32> RequestSigner::signingKey(std::string_view dateStamp) const {
    // Each result is the key of the next step, so the order is fixed: date, region, service, then
    // the closing constant. The secret enters only at the first step.
    std::string k0 = "AWS4" + secretAccessKey_;
    auto kDate = Sha256::hmac(bytesOf(k0), dateStamp);
    auto kRegion = Sha256::hmac(kDate, region_);
    auto kService = Sha256::hmac(kRegion, service_);
    return Sha256::hmac(kService, "aws4_request");
}

SignedRequest RequestSigner::sign(const SignableRequest& request, std::string_view payloadHash,
                                  std::chrono::system_clock::time_point now) const {
    // One reading of the clock gives both the timestamp and the date stamp, so they name the same day.
    std::string stamp = timestamp(now);
    SignableRequest copy = request;
    // Replaces the value of a header already present under this spelling, so that it is neither
    // sent nor signed twice.
    auto setHeader = [&](const char* name, std::string value) {
        for (auto& [key, existing] : copy.headers) {
            if (key == name) {
                existing = std::move(value);
                return;
            }
        }
        copy.headers.emplace_back(name, std::move(value));
    };
    setHeader("x-amz-date", stamp);
    setHeader("x-amz-content-sha256", std::string(payloadHash));
    if (!request.host.empty()) setHeader("host", request.host);
    return signExactly(copy, payloadHash, stamp);
}

SignedRequest RequestSigner::signExactly(const SignableRequest& request, std::string_view payloadHash,
                                         std::string_view stamp) const {
    SignedRequest out;
    out.headers = request.headers;

    // Lower-cased and sorted, the names set the order for both the header lines and the signed
    // list, for example "host;x-amz-content-sha256;x-amz-date". The headers in the result keep the
    // caller's order and spelling.
    std::vector<std::string> names;
    names.reserve(request.headers.size());
    for (const auto& header : request.headers) names.push_back(text::toLowerAscii(header.first));
    std::sort(names.begin(), names.end());
    std::string signedHeaders;
    std::string canonicalHeaders;
    for (const auto& name : names) {
        if (!signedHeaders.empty()) signedHeaders += ';';
        signedHeaders += name;
        for (const auto& [key, value] : request.headers) {
            if (text::toLowerAscii(key) == name) {
                canonicalHeaders += name + ":" + std::string(trimBlanksAndLineBreaks(value)) + "\n";
                break;
            }
        }
    }

    out.canonicalUri = request.path.empty() ? "/" : encodePath(request.path);

    QueryItems items = request.query;
    // Stable, so items sharing a name keep the order in which they were built. An item without a
    // value still gets its equals sign: "uploads" becomes "uploads=".
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : items) {
        if (!out.canonicalQuery.empty()) out.canonicalQuery += '&';
        out.canonicalQuery += encodeQueryComponent(name) + "=" + encodeQueryComponent(value.value_or(""));
    }

    // Every header line already ends in a line break, so the one added after them makes the empty
    // line that separates the headers from the signed list.
    out.canonicalRequest = request.method + "\n" + out.canonicalUri + "\n" + out.canonicalQuery + "\n" +
                           canonicalHeaders + "\n" + signedHeaders + "\n" + std::string(payloadHash);

    // The first eight characters of "20240102T030405Z" are the day, used in the scope and in the
    // signing key alike.
    std::string dateStampText(stamp.substr(0, 8));
    std::string scope = dateStampText + "/" + region_ + "/" + service_ + "/aws4_request";
    out.stringToSign = "AWS4-HMAC-SHA256\n" + std::string(stamp) + "\n" + scope + "\n" +
                       Sha256::hexDigest(std::string_view(out.canonicalRequest));
    auto key = signingKey(dateStampText);
    out.signature = Sha256::hex(Sha256::hmac(key, out.stringToSign));
    out.authorization = "AWS4-HMAC-SHA256 Credential=" + accessKeyId_ + "/" + scope +
                        ", SignedHeaders=" + signedHeaders + ", Signature=" + out.signature;
    // Appended last, as the signature cannot cover the header that carries it.
    out.headers.emplace_back("Authorization", out.authorization);
    return out;
}

}  // namespace velmora::r2

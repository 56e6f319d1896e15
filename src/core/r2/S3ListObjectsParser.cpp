/*
 * Reads the XML answer of an object listing into objects, common prefixes, echoed parameters and
 * paging state. Expat calls the free functions below, which pass each event on to the parser
 * object given as user data. Text is gathered between tags and interpreted when an element ends,
 * with depth and two flags telling apart elements of the same name. If the answer declares URL
 * encoding, the names are decoded in one pass after the whole document has been read. Parsing does
 * not reset what an earlier run collected, so each document needs a fresh object.
 */
#include "core/r2/S3ListObjectsParser.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "core/util/Text.h"

namespace velmora::r2 {
namespace {

std::string_view trimBlanksAndLineBreaks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Counts days since 1970-01-01, with years starting in March so that the leap day falls last. For
// 2024-01-02 the year becomes 2023: era 5, year of era 23, day of year 307, day of era 8707, and
// 730485 + 8707 - 719468 gives 19724.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Accepts exactly count digits, with no sign or blank, and checks the length before reading. The
// value is meaningful only when the result is true.
bool digitsAt(std::string_view s, std::size_t pos, std::size_t count, int& value) {
    if (pos + count > s.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// Lets unique_ptr release the expat parser on each way out of the parse.
struct ParserDeleter {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char**) {
    static_cast<S3ListObjectsParser*>(user)->startElement(name);
}
void XMLCALL onEnd(void* user, const XML_Char* name) { static_cast<S3ListObjectsParser*>(user)->endElement(name); }
// Expat's text is not null-terminated, so the length has to travel with it.
void XMLCALL onCharacters(void* user, const XML_Char* text, int length) {
    static_cast<S3ListObjectsParser*>(user)->characters(std::string_view(text, static_cast<std::size_t>(length)));
}

void XMLCALL onDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<S3ListObjectsParser*>(user)->stopOnDocumentType();
}

}  // namespace

S3ListObjectsParser::S3ListObjectsParser() : currentLastModified_(std::chrono::system_clock::now()) {}

// Reads dates such as "2024-01-02T03:04:05.678Z". The whole text must match: a missing zone or
// anything after it gives nullopt.
std::optional<std::chrono::system_clock::time_point> S3ListObjectsParser::parseInternetDateTime(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The length check stands before the fixed positions are indexed: 19 characters of date and
    // time plus at least one for the zone.
    if (!digitsAt(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, month) || s[7] != '-' ||
        !digitsAt(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digitsAt(s, 11, 2, hour) || s[13] != ':' ||
        !digitsAt(s, 14, 2, minute) || s[16] != ':' || !digitsAt(s, 17, 2, second)) {
        return std::nullopt;
    }
    // February is allowed 29 days here; the leap year test further down turns the day away in
    // other years. Second 60 is accepted for leap seconds and runs over into the next minute.
    static const int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] || hour > 23 || minute > 59 ||
        second > 60) {
        return std::nullopt;
    }
    if (month == 2 && day == 29 && !((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return std::nullopt;
    std::size_t pos = 19;
    long long nanos = 0;
    if (s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // The first digit counts tenths of a second in nanoseconds: ".678" adds 600000000,
        // 70000000 and 8000000. After nine digits the scale is 0, so further digits are consumed
        // but add nothing.
        long long scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    long long offsetSeconds = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int offsetHours, offsetMinutes;
        if (!digitsAt(s, pos + 1, 2, offsetHours) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digitsAt(s, pos + 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
            return std::nullopt;
        }
        // The offset is subtracted later to reach UTC: 03:04:05+02:00 is 01:04:05Z.
        offsetSeconds = (offsetHours * 3600LL + offsetMinutes * 60LL) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    long long seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400LL +
                        hour * 3600LL + minute * 60LL + second - offsetSeconds;
    using namespace std::chrono;
    // The clock's range (about the years 1678 to 2261 with nanosecond ticks) bounds what a date may be.
    constexpr long long kLimit = duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 1;
    if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds * 1s + nanoseconds(nanos)));
}

bool S3ListObjectsParser::parse(std::string_view document) {
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
    if (!parser) return false;
    // A listing never carries a document type declaration, so one stops the reader: no entity can
    // be declared, none expands and nothing external is ever loaded. Only the five predefined
    // entities and character references remain, which expand to at most a few bytes each.
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
    // Gives the document type handler access to the running parser. It is set to null again on
    // both ways out, since the parser is destroyed when this method returns.
    parser_ = parser.get();
    XML_SetUserData(parser.get(), this);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onCharacters);

    // Expat takes the length as an int, so a large document goes in steps: 40 MiB is fed as 16, 16
    // and 8. The loop body runs at least once, so an empty document also reaches expat and is
    // reported as an error.
    constexpr std::size_t kStep = 1u << 24;
    do {
        std::size_t length = std::min(kStep, document.size());
        bool last = length == document.size();
        if (XML_Parse(parser.get(), document.data(), static_cast<int>(length), last ? 1 : 0) != XML_STATUS_OK) {
            parser_ = nullptr;
            // Only the document type handler stops the parser, so this code identifies that case.
            if (XML_GetErrorCode(parser.get()) == XML_ERROR_ABORTED) {
                failure_ = "the answer carries a document type declaration";
            } else {
                failure_ = "the answer is not well-formed XML (line " +
                           std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
                           XML_ErrorString(XML_GetErrorCode(parser.get())) + ")";
            }
            return false;
        }
        document.remove_prefix(length);
    } while (!document.empty());
    parser_ = nullptr;
    // Decoding waits until the end because the encoding may be declared after the names it applies
    // to.
    if (encodingType_ && text::toLowerAscii(*encodingType_) == "url") return decodeUrlEncodedValues();
    return true;
}

std::optional<std::string> S3ListObjectsParser::decodeUrlEncodedValue(std::string_view encoded) {
    std::string spaced(encoded);
    // Plus signs are replaced before the escapes are decoded, so an escaped plus survives:
    // "a+b%2Bc" becomes "a b+c".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return text::percentDecode(spaced);
}

// Decodes in place and stops at the first value that fails; values before it are already decoded
// then, so the lists are not to be used after false. The continuation token is left as received.
bool S3ListObjectsParser::decodeUrlEncodedValues() {
    auto decode = [this](std::string& value, std::string_view what) {
        auto decoded = decodeUrlEncodedValue(value);
        if (!decoded) {
            failure_ = "the answer holds " + std::string(what) + " that does not decode: " + value;
            return false;
        }
        value = std::move(*decoded);
        return true;
    };
    for (auto& item : objects_) {
        if (!decode(item.key, "a key")) return false;
        // Worked out again because an encoded key hides its final slash: "photos%2F" ends in "F"
        // until it is decoded.
        item.isDirectory = !item.key.empty() && item.key.back() == '/';
    }
    for (auto& prefix : commonPrefixes_) {
        if (!decode(prefix, "a common prefix")) return false;
    }
    for (auto* echoed : {&prefix_, &delimiter_, &startAfter_}) {
        if (*echoed && !decode(**echoed, "an echoed parameter")) return false;
    }
    return true;
}

void S3ListObjectsParser::stopOnDocumentType() {
    // XML_FALSE makes the stop final, so XML_Parse returns with the aborted error instead of a
    // suspended state.
    if (parser_) XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

void S3ListObjectsParser::startElement(std::string_view name) {
    if (depth_++ == 0) rootElement_ = std::string(name);
    // Cleared at each opening tag, so a leaf element ends with its own text and not with the
    // blanks or values before it.
    currentText_.clear();
    if (name == "Contents") {
        insideContents_ = true;
        currentKey_.clear();
        // Defaults for fields the entry may lack; without this reset they would keep the values of
        // the previous object.
        currentSize_ = 0;
        currentLastModified_ = std::chrono::system_clock::now();
        currentETag_.clear();
    } else if (name == "CommonPrefixes") {
        insideCommonPrefixes_ = true;
    }
}

// Expat may deliver one text in several pieces, for instance around an entity, so pieces are
// appended and read only at the closing tag.
void S3ListObjectsParser::characters(std::string_view text) { currentText_.append(text); }

void S3ListObjectsParser::endElement(std::string_view name) {
    std::string_view value = trimBlanksAndLineBreaks(currentText_);
    // The depth before the decrement is 2 for a direct child of the root. This separates the
    // echoed "Prefix" from the one inside "CommonPrefixes", which ends at depth 3.
    bool childOfRoot = depth_-- == 2;
    if (childOfRoot && !insideContents_ && !insideCommonPrefixes_) {
        if (name == "EncodingType") {
            encodingType_ = std::string(value);
        } else if (name == "Prefix") {
            prefix_ = std::string(value);
        } else if (name == "Delimiter") {
            delimiter_ = std::string(value);
        } else if (name == "StartAfter") {
            startAfter_ = std::string(value);
        }
    }
    if (insideContents_) {
        if (name == "Key") {
            currentKey_ = std::string(value);
        } else if (name == "Size") {
            auto parsed = text::parseDecimal(value);
            // A size that does not parse counts as 0; the entry is still listed.
            currentSize_ = parsed ? static_cast<std::int64_t>(*parsed) : 0;
        } else if (name == "LastModified") {
            // An unreadable date keeps the time noted when the entry began.
            if (auto when = parseInternetDateTime(value)) currentLastModified_ = *when;
        } else if (name == "ETag") {
            currentETag_.clear();
            // ETags arrive in quotes, and expat has already resolved any entity standing for one,
            // so dropping the character is enough.
            for (char c : value) {
                if (c != '"') currentETag_.push_back(c);
            }
        } else if (name == "Contents") {
            insideContents_ = false;
            bool isDirectory = !currentKey_.empty() && currentKey_.back() == '/';
            // The entry is stored only at its closing tag, so its children may come in any order.
            objects_.push_back(S3ObjectItem{currentKey_, currentSize_, currentLastModified_, currentETag_, isDirectory});
        }
    } else if (insideCommonPrefixes_) {
        if (name == "Prefix") {
            commonPrefixes_.emplace_back(value);
        } else if (name == "CommonPrefixes") {
            insideCommonPrefixes_ = false;
        }
    } else if (name == "IsTruncated") {
        isTruncated_ = text::toLowerAscii(value) == "true";
    } else if (name == "NextContinuationToken") {
        nextContinuationToken_ = std::string(value);
    }
}

}  // namespace velmora::r2

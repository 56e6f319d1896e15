/*
 * Reads the fixed 29-character HTTP date by cutting fields at known positions, then checks their
 * ranges and the calendar before building a UTC time point.
 */
#include "core/http/HttpDate.h"

#include <array>
#include <charconv>

#include "core/util/Text.h"

namespace velmora::http {
namespace {

bool number(std::string_view text, int& out) {
    if (text.empty()) return false;
    // from_chars would accept a leading minus sign, so "-5" has to be refused here.
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
    using namespace std::chrono;
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The parameter does not hide the namespace here: a name before "::" is looked up only among
    // namespaces, types and templates.
    std::string_view t = text::trimSpacesAndTabs(text);
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
    if (t.size() != 29 || t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
        t[19] != ':' || t[22] != ':' || t.substr(25) != " GMT")
        return std::nullopt;
    int day = 0, yearNumber = 0, hour = 0, minute = 0, second = 0;
    if (!number(t.substr(5, 2), day) || !number(t.substr(12, 4), yearNumber) || !number(t.substr(17, 2), hour) ||
        !number(t.substr(20, 2), minute) || !number(t.substr(23, 2), second))
        return std::nullopt;
    // Zero means no month matched; the comparison is case-sensitive, so "nov" is refused.
    unsigned monthNumber = 0;
    for (unsigned i = 0; i < kMonths.size(); ++i) {
        if (kMonths[i] == t.substr(8, 3)) monthNumber = i + 1;
    }
    // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
    if (monthNumber == 0 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    year_month_day date{year{yearNumber}, month{monthNumber}, std::chrono::day{static_cast<unsigned>(day)}};
    // The day has no range check of its own: ok() refuses day 0 and dates such as 31 Feb.
    if (!date.ok()) return std::nullopt;
    // For 08:49:37 this adds 28800 + 2940 + 37 = 31777 seconds to midnight UTC.
    return sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
}

}  // namespace velmora::http

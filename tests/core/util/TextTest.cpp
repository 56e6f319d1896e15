/*
 * Checks tables and single examples of three text rules: which strings are byte sizes, which names
 * can be stored, and what XML text has replaced.
 */
#include "core/util/Text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::text {
namespace {

TEST(ByteSize, UnitsAreDecimalOrBinaryAndNothingElseIsASize) {
    // Zero is a size, distinct from no size. Overflow is refused in both places it can occur:
    // 18446744073709551616 is 2^64, one too many for the type, and 20000000000 fits until GB
    // multiplies it to 2 * 10^19.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"123", 123},
        {"123B", 123},
        {"5GB", 5'000'000'000ull},
        {"5 gb", 5'000'000'000ull},
        {"2KB", 2000},
        {"3MB", 3'000'000},
        {"2KiB", 2048},
        {"500MiB", 500ull << 20},
        {"10GiB", 10ull << 30},
        {"1TB", 1'000'000'000'000ull},
        {"", std::nullopt},
        {"GB", std::nullopt},
        {"-1GB", std::nullopt},
        {"1.5GB", std::nullopt},
        {"5 parsecs", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"20000000000GB", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(text::parseByteSize(text), bytes) << text;
}

TEST(StorableName, OnlyUtf8WithoutControlsOrNoncharacters) {
    // The explicit length of 8 keeps the NUL inside the name; a plain literal would end at "nul".
    const std::pair<std::string, bool> cases[] = {
        {"report.pdf", true},
        {"caf\xC3\xA9/na\xC3\xAFve \xE2\x82\xAC.txt", true},
        {"tab\there", false},
        {std::string("nul\0byte", 8), false},
        {"del\x7F", false},
        {"bad \xFF utf-8", false},
        {"cut \xE2\x82", false},
        {"noncharacter \xEF\xBF\xBE", false},       // U+FFFE
        {"noncharacter \xEF\xB7\x90", false},       // U+FDD0
        {"noncharacter \xF0\x9F\xBF\xBF", false},  // U+1FFFF
        {"emoji \xF0\x9F\x98\x80", true},
    };
    for (const auto& [name, storable] : cases) EXPECT_EQ(isStorableName(name), storable) << name;
}

TEST(XmlSafeText, ReplacesWhatXmlCannotCarry) {
    // Markup characters pass through, so escaping them is a separate step.
    EXPECT_EQ(xmlSafeText("plain & <kept>"), "plain & <kept>");
    EXPECT_EQ(xmlSafeText("tab\tline\nreturn\r"), "tab\tline\nreturn\r");
    EXPECT_EQ(xmlSafeText("odd\x01name"), "odd\xEF\xBF\xBDname");
    // The literal is split because "b" is a hex digit and would otherwise join the \xBD escape.
    EXPECT_EQ(xmlSafeText(std::string("a\0b", 3)), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(xmlSafeText("bad\xFFutf"), "bad\xEF\xBF\xBDutf");
    EXPECT_EQ(xmlSafeText("\xEF\xBF\xBE"), "\xEF\xBF\xBD");
    EXPECT_EQ(xmlSafeText("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace velmora::text

/*
 * Reads a conditional request header in one pass from left to right and answers two questions
 * about it. The parser and its helpers share one string view and cut consumed text off its front,
 * so what is left is the whole parser state. Any malformed part makes the entire result nullopt,
 * never a partial list. The parsed lists then feed the token collector, while entity tags are
 * compared separately.
 */
#include "core/webdav/IfHeader.h"

namespace velmora::webdav {

namespace {

void skipSpace(std::string_view& rest) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
}

// The text up to `close`, which is consumed; nullopt when it never comes.
std::optional<std::string> until(std::string_view& rest, char close) {
    // With "abc> (" and '>', end is 3, so "abc" is returned and four characters go, leaving " (".
    auto end = rest.find(close);
    if (end == std::string_view::npos) return std::nullopt;
    std::string value(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    return value;
}

// The weak prefix has to go first, or the opening quote would not be at the front: W/"a" becomes
// "a" in quotes, then a. The size checks leave a lone quote as it is.
std::string_view bareTag(std::string_view tag) {
    if (tag.size() >= 2 && (tag.substr(0, 2) == "W/" || tag.substr(0, 2) == "w/")) tag.remove_prefix(2);
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
    return tag;
}

}  // namespace

std::optional<std::vector<IfList>> parseIfHeader(std::string_view rest) {
    std::vector<IfList> lists;
    std::optional<std::string> resource;
    skipSpace(rest);
    while (!rest.empty()) {
        if (rest.front() == '<') {
            rest.remove_prefix(1);
            // The tag stays in force for every list up to the next tag: in "<a> (<t>) (<u>) <b>
            // (<v>)" the first two lists get a, the third gets b.
            resource = until(rest, '>');
            if (!resource) return std::nullopt;
        } else if (rest.front() == '(') {
            rest.remove_prefix(1);
            IfList list;
            list.resource = resource;
            for (;;) {
                skipSpace(rest);
                if (rest.empty()) return std::nullopt;
                if (rest.front() == ')') {
                    rest.remove_prefix(1);
                    break;
                }
                IfCondition condition;
                if (rest.size() >= 3 && (rest.substr(0, 3) == "Not" || rest.substr(0, 3) == "not")) {
                    condition.negated = true;
                    rest.remove_prefix(3);
                    skipSpace(rest);
                    // front() below needs at least one character, so a text ending after "Not" is
                    // refused here.
                    if (rest.empty()) return std::nullopt;
                }
                std::optional<std::string> value;
                if (rest.front() == '<') {
                    rest.remove_prefix(1);
                    value = until(rest, '>');
                } else if (rest.front() == '[') {
                    condition.isToken = false;
                    rest.remove_prefix(1);
                    value = until(rest, ']');
                }
                // Still empty when neither '<' nor '[' came, or when the closing bracket is
                // absent.
                if (!value) return std::nullopt;
                condition.value = std::move(*value);
                list.conditions.push_back(std::move(condition));
            }
            if (list.conditions.empty()) return std::nullopt;
            lists.push_back(std::move(list));
        } else {
            return std::nullopt;
        }
        skipSpace(rest);
    }
    // An empty or blank header, or a tag with no list, ends up here.
    if (lists.empty()) return std::nullopt;
    return lists;
}

std::set<std::string> submittedTokens(const std::vector<IfList>& lists) {
    std::set<std::string> tokens;
    for (const auto& list : lists) {
        for (const auto& condition : list.conditions) {
            if (condition.isToken && !condition.negated) tokens.insert(condition.value);
        }
    }
    return tokens;
}

bool sameEntityTag(std::string_view a, std::string_view b) { return bareTag(a) == bareTag(b); }

}  // namespace velmora::webdav

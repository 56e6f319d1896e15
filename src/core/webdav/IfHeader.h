#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::webdav {

// The "If" header of a request that changes a locked resource or makes its change conditional:
// lists of conditions, each list optionally tagged with the resource it is about. The header holds
// when any list holds; a list holds when every condition in it does.
struct IfCondition {
    bool negated = false;
    bool isToken = true;  // a state token "<...>" (else an entity tag "[...]")
    std::string value;    // the token without "<>", or the entity tag as written (quotes kept)
};
struct IfList {
    std::optional<std::string> resource;  // the tag "<url>" without "<>", when given
    std::vector<IfCondition> conditions;
};

// Nullopt when the text is not an If header (an unbalanced bracket, a list without conditions).
std::optional<std::vector<IfList>> parseIfHeader(std::string_view text);

// Every token named without "Not": the lock tokens the request submits.
std::set<std::string> submittedTokens(const std::vector<IfList>& lists);

// Whether two entity tags name one version: weak prefixes and quotes are ignored.
bool sameEntityTag(std::string_view a, std::string_view b);

}  // namespace velmora::webdav

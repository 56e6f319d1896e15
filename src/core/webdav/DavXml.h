#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::webdav {

// The request bodies of PROPFIND, PROPPATCH and LOCK, read with expat and namespaces resolved.
// A body that is not well-formed, uses a prefix it never declared, carries a document type
// declaration (so no entity can be declared or expanded) or lacks the expected root element is
// refused (nullopt): the answer is "400 Bad Request". An empty body has its default meaning.
//
// Properties are named in Clark notation, "{namespace}name" ("{DAV:}getetag", "{}plain" for no
// namespace). Pure text work; safe to call from any thread.

struct PropfindBody {
    enum class Kind { allprop, propname, prop };
    Kind kind = Kind::allprop;
    std::vector<std::string> names;  // for `prop`, in the order asked
};
std::optional<PropfindBody> parsePropfind(std::string_view body);

struct PropertyChange {
    std::string name;   // Clark notation
    bool remove = false;
    std::string value;  // set: the element's content as XML, each element declaring its namespace
};
std::optional<std::vector<PropertyChange>> parseProppatch(std::string_view body);

struct LockInfo {
    bool shared = false;
    std::string ownerXml;  // the content of <owner>, as XML; empty when none was given
};
std::optional<LockInfo> parseLockInfo(std::string_view body);

// "{ns}name" -> ("ns", "name"); a name without braces has no namespace.
std::pair<std::string, std::string> splitClarkName(std::string_view clark);
// Whether a property of that name can be written as an element: a local name of XML name
// characters, a namespace without control characters.
bool isWritablePropertyName(std::string_view clark);
// One property element: `<D:name>` for DAV:, `<V:name xmlns:V="ns">` otherwise, `<name xmlns="">`
// without a namespace; empty content gives an empty element.
std::string propertyElement(std::string_view clark, std::string_view contentXml);

}  // namespace velmora::webdav

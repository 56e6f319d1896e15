/*
 * Reads the XML bodies of PROPFIND, PROPPATCH and LOCK requests and writes property elements for
 * answers. Each parse function gets a tree from parseDocument, whose expat callbacks build it
 * through a shared Builder, then checks the root and picks out what it needs; a null tree and an
 * unsuitable one both end in nullopt. Property values and lock owners are turned back into XML
 * text by contentXml. Property names travel as "{namespace}local" strings, which splitClarkName
 * takes apart again.
 */
#include "core/webdav/DavXml.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "core/webdav/MultistatusWriter.h"

namespace velmora::webdav {

namespace {

constexpr char kSeparator = '\n';  // between namespace and local name in expat's names
// Bounds the recursion of writeContent and of the tree's destruction: 64 nested elements pass, the
// 65th stops the parser.
constexpr std::size_t kMaxDepth = 64;

// A parsed element: its namespace, local name, text and children in order.
struct Node {
    std::string ns;
    std::string name;
    std::vector<std::unique_ptr<Node>> children;
    // Text pieces interleaved with children: text[i] comes before children[i]; one more at the end.
    std::vector<std::string> text{std::string()};

    bool is(std::string_view wantedNs, std::string_view wantedName) const { return ns == wantedNs && name == wantedName; }
    const Node* child(std::string_view wantedNs, std::string_view wantedName) const {
        for (const auto& c : children)
            if (c->is(wantedNs, wantedName)) return c.get();
        return nullptr;
    }
    // An element in no namespace gives "{}name", which splitClarkName turns back into an empty
    // namespace.
    std::string clark() const { return "{" + ns + "}" + name; }
};

// What the expat callbacks share. `open` is the path from the root to the current element; its raw
// pointers stay valid because each node is held by a unique_ptr, so a growing child list does not
// move it.
struct Builder {
    std::unique_ptr<Node> root;
    std::vector<Node*> open;
    bool tooDeep = false;
    XML_Parser parser = nullptr;
};

// Expat reports "DAV:", the separator and "prop" for an element in a namespace, and just "prop"
// for one in none.
void splitName(const XML_Char* full, std::string& ns, std::string& name) {
    std::string_view text(full);
    auto at = text.find(kSeparator);
    if (at == std::string_view::npos) {
        ns.clear();
        name = text;
    } else {
        ns = text.substr(0, at);
        name = text.substr(at + 1);
    }
}

void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char**) {
    auto* b = static_cast<Builder*>(user);
    if (b->open.size() >= kMaxDepth) {
        b->tooDeep = true;
        XML_StopParser(b->parser, XML_FALSE);
        return;
    }
    auto node = std::make_unique<Node>();
    splitName(name, node->ns, node->name);
    Node* raw = node.get();
    if (b->open.empty()) {
        b->root = std::move(node);
    } else {
        Node* parent = b->open.back();
        parent->children.push_back(std::move(node));
        // Begins the text piece after this child, which keeps `text` one longer than `children`.
        // Without it, "c" in "a<b/>c" would be joined to "a".
        parent->text.emplace_back();
    }
    b->open.push_back(raw);
}

void XMLCALL onEnd(void* user, const XML_Char*) {
    auto* b = static_cast<Builder*>(user);
    if (!b->open.empty()) b->open.pop_back();
}

void XMLCALL onCharacters(void* user, const XML_Char* text, int length) {
    auto* b = static_cast<Builder*>(user);
    // Expat may deliver one run of text in several calls, so each is appended to the current
    // piece.
    if (!b->open.empty()) b->open.back()->text.back().append(text, static_cast<std::size_t>(length));
}

void XMLCALL onDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    XML_StopParser(static_cast<Builder*>(user)->parser, XML_FALSE);
}

struct ParserDeleter {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

std::unique_ptr<Node> parseDocument(std::string_view body) {
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS(nullptr, kSeparator));
    if (!parser) return nullptr;
    Builder builder;
    builder.parser = parser.get();
    // A body never needs a document type declaration: one stops the reader, so no entity is
    // declared, none expands and nothing external is loaded.
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onCharacters);
    // XML_Parse takes the length as an int, so a longer body is refused before the cast.
    if (body.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    // The final 1 marks the body as complete, so a truncated document is an error. A stop from a
    // callback also ends here, which is how a document type declaration yields null.
    if (XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), 1) != XML_STATUS_OK) return nullptr;
    if (builder.tooDeep) return nullptr;
    return std::move(builder.root);
}

std::string escapeAttribute(std::string_view text) {
    std::string out;
    // The value is placed between double quotes, so a quote inside it would end the attribute
    // early.
    for (char c : MultistatusWriter::escapeXmlText(text)) {
        if (c == '"') {
            out += "&quot;";
        } else {
            out += c;
        }
    }
    return out;
}

bool isBlank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The content of `node` as XML: text escaped, each element with its own namespace declaration.
void writeContent(const Node& node, std::string& out, int& counter);

void writeElement(const Node& node, std::string& out, int& counter) {
    std::string qualified;
    std::string declaration;
    // A prefix cannot be bound to an empty namespace, so the default one is reset instead;
    // otherwise the element would take on whatever default surrounds the fragment.
    if (node.ns.empty()) {
        qualified = node.name;
        declaration = " xmlns=\"\"";
    } else {
        // The counter gives each element a prefix of its own (ns0, ns1, ...), so the fragment
        // needs no declaration from the document it is put into.
        qualified = "ns" + std::to_string(counter++) + ":" + node.name;
        declaration = " xmlns:" + qualified.substr(0, qualified.find(':')) + "=\"" + escapeAttribute(node.ns) + "\"";
    }
    out += "<" + qualified + declaration + ">";
    writeContent(node, out, counter);
    out += "</" + qualified + ">";
}

void writeContent(const Node& node, std::string& out, int& counter) {
    for (std::size_t i = 0; i < node.text.size(); ++i) {
        out += MultistatusWriter::escapeXmlText(node.text[i]);
        // The last round has text only, as there is one piece more than there are children.
        if (i < node.children.size()) writeElement(*node.children[i], out, counter);
    }
}

// Writes what is inside `node`, not its own tags: a property holding "a<b/>" gives "a" and the
// element b.
std::string contentXml(const Node& node) {
    std::string out;
    int counter = 0;
    writeContent(node, out, counter);
    return out;
}

constexpr std::string_view kDav = "DAV:";

}  // namespace

std::optional<PropfindBody> parsePropfind(std::string_view body) {
    PropfindBody result;
    // A blank body gives the same untouched result as allprop.
    if (isBlank(body)) return result;
    auto root = parseDocument(body);
    if (!root || !root->is(kDav, "propfind")) return std::nullopt;
    // The order decides when several are present: propname wins over prop, and prop over allprop.
    // A body with none of them is refused.
    if (root->child(kDav, "propname")) {
        result.kind = PropfindBody::Kind::propname;
    } else if (const Node* prop = root->child(kDav, "prop")) {
        result.kind = PropfindBody::Kind::prop;
        for (const auto& c : prop->children) result.names.push_back(c->clark());
    } else if (!root->child(kDav, "allprop")) {
        return std::nullopt;
    }
    return result;
}

std::optional<std::vector<PropertyChange>> parseProppatch(std::string_view body) {
    auto root = parseDocument(body);
    if (!root || !root->is(kDav, "propertyupdate")) return std::nullopt;
    std::vector<PropertyChange> changes;
    for (const auto& action : root->children) {
        bool remove = action->is(kDav, "remove");
        // Elements other than set and remove are skipped, not refused. Changes keep document
        // order, so a set followed by a remove of the same property stays in that sequence.
        if (!remove && !action->is(kDav, "set")) continue;
        for (const auto& prop : action->children) {
            if (!prop->is(kDav, "prop")) continue;
            for (const auto& property : prop->children)
                changes.push_back({property->clark(), remove, remove ? std::string() : contentXml(*property)});
        }
    }
    // An update that names no property counts as malformed.
    if (changes.empty()) return std::nullopt;
    return changes;
}

std::optional<LockInfo> parseLockInfo(std::string_view body) {
    auto root = parseDocument(body);
    if (!root || !root->is(kDav, "lockinfo")) return std::nullopt;
    LockInfo info;
    const Node* scope = root->child(kDav, "lockscope");
    if (!scope) return std::nullopt;
    // Shared wins when both scopes are given; neither is an error.
    if (scope->child(kDav, "shared")) {
        info.shared = true;
    } else if (!scope->child(kDav, "exclusive")) {
        return std::nullopt;
    }
    const Node* type = root->child(kDav, "locktype");
    if (!type || !type->child(kDav, "write")) return std::nullopt;
    // The owner is optional; without one ownerXml is left as it was initialised.
    if (const Node* owner = root->child(kDav, "owner")) info.ownerXml = contentXml(*owner);
    return info;
}

std::pair<std::string, std::string> splitClarkName(std::string_view clark) {
    if (clark.size() >= 2 && clark.front() == '{') {
        // A local name never holds a brace; a namespace may.
        auto close = clark.rfind('}');
        // For "{DAV:}prop" the brace is at 5, so 4 characters from position 1 give "DAV:" and the
        // rest "prop".
        if (close != std::string_view::npos)
            return {std::string(clark.substr(1, close - 1)), std::string(clark.substr(close + 1))};
    }
    return {std::string(), std::string(clark)};
}

// propertyElement writes the local name into a tag unescaped, so it has to be a plain XML name:
// "x2" passes, "2x" and "a:b" do not. Bytes from 0x80 up are let through for UTF-8 letters.
bool isWritablePropertyName(std::string_view clark) {
    auto [ns, name] = splitClarkName(clark);
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        bool start = std::isalpha(c) || c == '_' || c >= 0x80;
        bool rest = start || std::isdigit(c) || c == '-' || c == '.';
        if (!(i == 0 ? start : rest)) return false;
    }
    // The namespace is escaped when written, so only control characters rule it out.
    return std::none_of(ns.begin(), ns.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// `contentXml` is inserted as it is and must already be well-formed XML. The D prefix has to be
// declared by the surrounding document, while V is declared on the element itself.
std::string propertyElement(std::string_view clark, std::string_view contentXml) {
    auto [ns, name] = splitClarkName(clark);
    std::string open;
    std::string close;
    if (ns == kDav) {
        open = "<D:" + name;
        close = "</D:" + name + ">";
    } else if (ns.empty()) {
        open = "<" + name + " xmlns=\"\"";
        close = "</" + name + ">";
    } else {
        open = "<V:" + name + " xmlns:V=\"" + escapeAttribute(ns) + "\"";
        close = "</V:" + name + ">";
    }
    // `open` still lacks its ">" here, so it can end as an empty element or as a start tag.
    if (contentXml.empty()) return open + "/>";
    return open + ">" + std::string(contentXml) + close;
}

}  // namespace velmora::webdav

/*
 * Reads small XML answers with expat and escapes text for XML that is sent. Both readers hand
 * expat a state struct as user data, and their callbacks follow the element depth to tell the root
 * from what lies below it. Character data may arrive in several pieces, so it is appended while a
 * wanted element is open.
 */
#include "core/r2/ErrorXml.h"

#include <expat.h>

namespace velmora::r2 {

namespace {
struct ProbeState {
    std::string_view wanted;
    XmlProbe result;
    int depth = 0;
    bool capturing = false;
    std::string text;
};
}  // namespace

XmlProbe probeXml(std::string_view document, std::string_view wanted) {
    ProbeState probe;
    probe.wanted = wanted;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) return probe.result;
    XML_SetUserData(parser, &probe);
    XML_SetStartDoctypeDeclHandler(parser, [](void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        (void)user;
    });
    XML_SetElementHandler(
        parser,
        [](void* user, const XML_Char* name, const XML_Char**) {
            auto* p = static_cast<ProbeState*>(user);
            if (p->depth == 0 && std::string_view(name) == "Error") p->result.rootIsError = true;
            ++p->depth;
            // Once an element of the wanted name has been closed, later ones are ignored, so the
            // first one wins.
            if (!p->result.found && name == p->wanted) {
                p->capturing = true;
                p->text.clear();
            }
        },
        [](void* user, const XML_Char* name) {
            auto* p = static_cast<ProbeState*>(user);
            --p->depth;
            if (p->capturing && name == p->wanted) {
                p->capturing = false;
                // Set at the end tag only: an element cut off by a fault in the document leaves
                // `found` empty rather than holding half a text.
                p->result.found = p->text;
            }
        });
    XML_SetCharacterDataHandler(parser, [](void* user, const XML_Char* s, int length) {
        auto* p = static_cast<ProbeState*>(user);
        if (p->capturing) p->text.append(s, static_cast<std::size_t>(length));
    });
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // expat takes the length as an int, so a document of 1 GiB or more is not parsed and gives an
    // empty probe.
    if (document.size() < (1u << 30)) XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1);
    XML_ParserFree(parser);
    return probe.result;
}

namespace {
struct DeleteAnswerState {
    std::vector<DeleteFailure> failures;
    int depth = 0;
    int errorDepth = -1;  // depth of the <Error> being read, below the root
    // Points into the last entry of `failures`. The vector grows only when an <Error> opens
    // directly below the root, and by then the preceding end tag has cleared this pointer.
    std::string* capturing = nullptr;
};
}  // namespace

std::vector<DeleteFailure> deleteFailures(std::string_view document) {
    DeleteAnswerState state;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) return {};
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(
        parser,
        [](void* user, const XML_Char* name, const XML_Char**) {
            auto* s = static_cast<DeleteAnswerState*>(user);
            const std::string_view element(name);
            // For a Key inside an Error: the root raises the depth from 0 to 1, the Error is met
            // at 1 and raises it to 2, and the Key is met at 2, which is errorDepth + 1. Deeper
            // elements of the same name are not taken.
            if (s->depth == 1 && element == "Error") {
                s->errorDepth = s->depth;
                s->failures.emplace_back();
            } else if (s->errorDepth >= 0 && s->depth == s->errorDepth + 1) {
                if (element == "Key") s->capturing = &s->failures.back().key;
                if (element == "Code") s->capturing = &s->failures.back().code;
            }
            ++s->depth;
        },
        [](void* user, const XML_Char*) {
            auto* s = static_cast<DeleteAnswerState*>(user);
            --s->depth;
            s->capturing = nullptr;
            // The depth is back at 1 only when the <Error> itself closes; the end of its Key
            // leaves it at 2.
            if (s->depth == s->errorDepth) s->errorDepth = -1;
        });
    XML_SetCharacterDataHandler(parser, [](void* user, const XML_Char* text, int length) {
        auto* s = static_cast<DeleteAnswerState*>(user);
        if (s->capturing) s->capturing->append(text, static_cast<std::size_t>(length));
    });
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    bool whole = document.size() < (1u << 30) &&
                 XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    // An answer that cannot be read cannot say everything was deleted.
    if (!whole) state.failures.push_back({"", "MalformedAnswer"});
    return state.failures;
}

// Works character by character in one pass, so the ampersands it adds are not escaped again.
// Apostrophes pass unchanged, so an attribute value has to stand in double quotes.
std::string xmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace velmora::r2

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::r2 {

// The small S3 answers besides listings (an upload's id, a part's or a copy's ETag, an error
// document), read for one element.
struct XmlProbe {
    std::optional<std::string> found;  // text of the first element of the wanted name, anywhere
    bool rootIsError = false;          // the root element is <Error>
};

// Never reads external entities; a document that is not well-formed gives what was read before
// the fault.
XmlProbe probeXml(std::string_view document, std::string_view wanted);

// The keys a DeleteObjects answer says were not deleted, with the error code of each.
struct DeleteFailure {
    std::string key;
    std::string code;
};
std::vector<DeleteFailure> deleteFailures(std::string_view document);

// Text escaped for an XML element's content or an attribute value.
std::string xmlEscape(std::string_view text);

}  // namespace velmora::r2

#include "core/webdav/FolderIndexPage.h"

#include "core/webdav/MultistatusWriter.h"

namespace velmora::webdav {

std::string FolderIndexPage::escapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string FolderIndexPage::render(const std::string& title, const std::string& linkBase, const std::string& prefix,
                                    const cache::Listing& listing, bool encryptionEnabled) {
    auto link = [&](const std::string& name) {
        // "./" keeps a name with a colon from reading as a scheme.
        return escapeHtml("./" + MultistatusWriter::encodeHref(linkBase + name));
    };
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Index of " + escapeHtml(title) +
                       "</title></head>\n<body><h1>Index of " + escapeHtml(title) + "</h1>\n<ul>\n";
    for (const auto& folder : listing.folders) {
        std::string name = folder.substr(prefix.size());
        page += "<li><a href=\"" + link(name) + "\">" + escapeHtml(name) + "</a></li>\n";
    }
    for (const auto& file : listing.files) {
        std::string name = file.key.substr(prefix.size());
        page += "<li><a href=\"" + link(name) + "\">" + escapeHtml(name) + "</a> " +
                std::to_string(MultistatusWriter::contentSize(file.size, encryptionEnabled)) + " bytes</li>\n";
    }
    page += "</ul>\n</body></html>\n";
    return page;
}

}  // namespace velmora::webdav

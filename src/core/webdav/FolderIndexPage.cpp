/*
 * Renders a folder listing as an HTML index page. render is the single source of the markup, and
 * length, write and text differ only in the spill callback they give it, so the counted length
 * matches the bytes written as long as the listing is unchanged. render calls spill after each
 * entry and leaves the closing markup in the buffer for its caller to handle.
 */
#include "core/webdav/FolderIndexPage.h"

#include "core/webdav/MultistatusWriter.h"

namespace velmora::webdav {

namespace {

// Covers both element text and quoted attribute values, hence the two kinds of quotes.
void appendEscaped(std::string& out, std::string_view text) {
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
}

}  // namespace

FolderIndexPage::FolderIndexPage(std::string title, std::string linkBase, std::string prefix,
                                 const cache::Listing& listing, bool encryptionEnabled)
    : title_(std::move(title)),
      linkBase_(std::move(linkBase)),
      prefix_(std::move(prefix)),
      listing_(listing),
      encryptionEnabled_(encryptionEnabled) {}

bool FolderIndexPage::render(std::string& out, const std::function<bool(std::string&)>& spill) const {
    auto entry = [&](std::string_view name) {
        // "./" keeps a name with a colon from reading as a scheme.
        out += "<li><a href=\"";
        appendEscaped(out, "./" + MultistatusWriter::encodeHref(linkBase_ + std::string(name)));
        out += "\">";
        appendEscaped(out, name);
        out += "</a>";
    };
    out += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Index of ";
    appendEscaped(out, title_);
    out += "</title></head>\n<body><h1>Index of ";
    appendEscaped(out, title_);
    out += "</h1>\n<ul>\n";
    for (const auto& folder : listing_.folders) {
        // Folder names and file keys must start with prefix_; substr throws if one is shorter than
        // the prefix.
        entry(std::string_view(folder).substr(prefix_.size()));
        out += "</li>\n";
        if (!spill(out)) return false;
    }
    for (const auto& file : listing_.files) {
        entry(std::string_view(file.key).substr(prefix_.size()));
        out += ' ';
        out += std::to_string(MultistatusWriter::contentSize(file.size, encryptionEnabled_));
        out += " bytes</li>\n";
        if (!spill(out)) return false;
    }
    out += "</ul>\n</body></html>\n";
    return true;
}

// Counts without holding the whole page: the buffer is emptied after each entry. If one entry
// spills 200 bytes, the 21 bytes of closing markup remain in scratch and the result is 221.
std::uint64_t FolderIndexPage::length() const {
    std::uint64_t total = 0;
    std::string scratch;
    render(scratch, [&](std::string& rendered) {
        total += rendered.size();
        rendered.clear();
        return true;
    });
    return total + scratch.size();
}

bool FolderIndexPage::write(const std::function<bool(std::string_view)>& sink, std::size_t pieceSize) const {
    std::string piece;
    piece.reserve(pieceSize + 4096);
    bool whole = render(piece, [&](std::string& rendered) {
        // pieceSize is a threshold, not a maximum. With 1000, a buffer of 950 bytes is kept, and a
        // next entry of 120 sends 1070 at once.
        if (rendered.size() < pieceSize) return true;
        bool taken = sink(rendered);
        rendered.clear();
        return taken;
    });
    // The rest goes out whatever its size, but not after the sink has refused a piece.
    return whole && sink(piece);
}

std::string FolderIndexPage::text() const {
    std::string out;
    render(out, [](std::string&) { return true; });
    return out;
}

}  // namespace velmora::webdav

/*
 * Joins a base, a fixed path and, where an account matters, the address run through
 * encodeQueryValue. The overloads without a base fetch it from the build configuration on each
 * call and hand it to the overload that does the joining, so each format is decided in one place.
 * Nothing checks the joined text; a caller that needs a QUrl passes it through validUrl.
 */
#include "ui/AccountLinks.h"

#include "core/config/BuildConfiguration.h"

namespace velmora::ui {
namespace {

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

// Compares ASCII ranges, so the locale plays no part. "%" is not in the list, so a literal percent
// sign comes out as "%25".
bool allowedInQuery(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    static constexpr char kAllowed[] = "!$&'()*+,-./:;=?@_~";
    for (const char* p = kAllowed; *p; ++p) {
        if (static_cast<unsigned char>(*p) == c) return true;
    }
    return false;
}

}  // namespace

QString AccountLinks::encodeQueryValue(const QString& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const QByteArray bytes = text.toUtf8();
    QString out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        // Plain char may be signed: without the cast, byte 0xC3 would be negative and c >> 4 would
        // index before kHex. With it, "é" (C3 A9) becomes "%C3%A9".
        auto c = static_cast<unsigned char>(ch);
        if (allowedInQuery(c)) {
            out.append(QChar(c));
        } else {
            out.append('%');
            out.append(QChar(kHex[c >> 4]));
            out.append(QChar(kHex[c & 0x0F]));
        }
    }
    return out;
}

QString AccountLinks::dashboardUrl(const QString& websiteBase, const QString& userEmail) {
    if (userEmail.isEmpty()) return websiteBase + "/dashboard";
    return websiteBase + "/dashboard?email=" + encodeQueryValue(userEmail);
}

QString AccountLinks::dashboardUrl(const QString& userEmail) {
    return dashboardUrl(fromStd(config::websiteUrl()), userEmail);
}

QString AccountLinks::accountUrl(const QString& websiteBase, const QString& userEmail) {
    return websiteBase + "/dashboard?email=" + encodeQueryValue(userEmail);
}

QString AccountLinks::accountUrl(const QString& userEmail) {
    return accountUrl(fromStd(config::websiteUrl()), userEmail);
}

// LoginAwareUrlOpener spots a log-in by comparing the opened link with this one, so callers must
// open exactly this text.
QString AccountLinks::loginUrl() { return fromStd(config::websiteUrl()) + "/"; }

QString AccountLinks::feedbackUrl() {
    return "mailto:" + fromStd(config::supportEmail()) + "?subject=Velmora%20Feedback";
}

QString AccountLinks::pendingRequestsUrl(const QString& functionsBase, const QString& userEmail) {
    QString url = functionsBase + "/device-pairing?action=pending";
    if (!userEmail.isEmpty()) url += "&email=" + encodeQueryValue(userEmail);
    return url;
}

QString AccountLinks::pendingRequestsUrl(const QString& userEmail) {
    return pendingRequestsUrl(fromStd(config::accountFunctionsUrl()), userEmail);
}

QString AccountLinks::respondUrl(const QString& functionsBase) { return functionsBase + "/device-pairing?action=respond"; }

QString AccountLinks::respondUrl() { return respondUrl(fromStd(config::accountFunctionsUrl())); }

std::optional<QUrl> AccountLinks::validUrl(const QString& text) {
    QUrl url(text, QUrl::StrictMode);
    // Text without a scheme, such as "dashboard/x", parses as a valid relative URL, so isValid()
    // alone would let it through.
    if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
    return url;
}

}  // namespace velmora::ui

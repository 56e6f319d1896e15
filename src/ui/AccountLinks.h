#pragma once

#include <QString>
#include <QUrl>
#include <optional>

namespace velmora::ui {

// The addresses the windows open or call: the account website, the feedback mail and the
// account service's pairing functions. Base URLs come from the build's settings (overridable by
// the environment); the overloads taking a base exist for tests. Any thread.
class AccountLinks {
public:
    // Percent-encodes for a URL query: letters, digits and ! $ & ' ( ) * + , - . / : ; = ? @ _ ~
    // stay as they are; every other UTF-8 byte becomes "%" and two upper-case hex digits.
    static QString encodeQueryValue(const QString& text);

    // base + "/dashboard?email=" + the encoded address, or base + "/dashboard" when it is empty.
    static QString dashboardUrl(const QString& websiteBase, const QString& userEmail);
    static QString dashboardUrl(const QString& userEmail);
    // base + "/dashboard?email=" + the encoded address, whatever the address (the status menu's
    // "Your Account").
    static QString accountUrl(const QString& websiteBase, const QString& userEmail);
    static QString accountUrl(const QString& userEmail);
    // base + "/".
    static QString loginUrl();
    // "mailto:" + support address + "?subject=Velmora%20Feedback".
    static QString feedbackUrl();

    // functions base + "/device-pairing?action=pending", plus "&email=" and the encoded address
    // when it is not empty.
    static QString pendingRequestsUrl(const QString& functionsBase, const QString& userEmail);
    static QString pendingRequestsUrl(const QString& userEmail);
    // functions base + "/device-pairing?action=respond".
    static QString respondUrl(const QString& functionsBase);
    static QString respondUrl();

    // The text as a URL when it is a valid absolute one, else nothing.
    static std::optional<QUrl> validUrl(const QString& text);
};

}  // namespace velmora::ui

#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace velmora::ui {

// A modal question or notice. Buttons in the order they are added, the first the default; no
// buttons means a single "OK".
struct Alert {
    enum class Style { warning, informational, critical };
    Style style = Style::warning;
    QString message;
    QString informativeText;
    QStringList buttons;
    // The texts can be selected and copied (a key the user has to write down).
    bool selectableText = false;
};

// Shows alerts and waits for the answer. Main thread.
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // The index of the button chosen; -1 when the alert was closed without one.
    virtual int present(const Alert& alert) = 0;
};

// Opens web and mail addresses in the user's default programs. Main thread; never waits.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual void open(const QUrl& url) = 0;
};

// QMessageBox.
class MessageBoxPresenter final : public AlertPresenter {
public:
    int present(const Alert& alert) override;
};

// QDesktopServices (xdg-open on Linux).
class DesktopUrlOpener final : public UrlOpener {
public:
    void open(const QUrl& url) override;
};

}  // namespace velmora::ui

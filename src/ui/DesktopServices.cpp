/*
 * Shows alerts as modal Qt message boxes and hands web and mail addresses to the desktop. A box is
 * built afresh for each alert, blocks in its own event loop until answered, and the pressed button
 * is turned back into its position in the alert's list.
 */
#include "ui/DesktopServices.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>

namespace velmora::ui {

int MessageBoxPresenter::present(const Alert& alert) {
    QMessageBox box;
    switch (alert.style) {
        case Alert::Style::warning:
            box.setIcon(QMessageBox::Warning);
            break;
        case Alert::Style::informational:
            box.setIcon(QMessageBox::Information);
            break;
        case Alert::Style::critical:
            box.setIcon(QMessageBox::Critical);
            break;
    }
    box.setWindowTitle("Velmora");
    box.setText(alert.message);
    box.setInformativeText(alert.informativeText);
    if (alert.selectableText) box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    const QStringList buttons = alert.buttons.isEmpty() ? QStringList{"OK"} : alert.buttons;
    std::vector<QPushButton*> added;
    for (int i = 0; i < buttons.size(); ++i) {
        // The first button carries the action; the others only dismiss.
        added.push_back(box.addButton(buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    }
    box.setDefaultButton(added.front());
    box.exec();
    // Qt lets Escape or the title bar stand for a lone button, or for the only one with the reject
    // role: closing a two-button box therefore gives 1, and -1 is left for when no added button
    // counts as clicked.
    for (std::size_t i = 0; i < added.size(); ++i) {
        if (box.clickedButton() == added[i]) return static_cast<int>(i);
    }
    return -1;
}

void DesktopUrlOpener::open(const QUrl& url) { QDesktopServices::openUrl(url); }

}  // namespace velmora::ui

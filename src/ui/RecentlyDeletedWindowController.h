#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QTreeWidget>
#include <QWidget>
#include <memory>
#include <vector>

#include "app/AppState.h"
#include "app/RecentlyDeletedModel.h"

namespace velmora::ui {

// The "Recently Deleted..." window of the status menu: what the bucket keeps of deletes and
// replaced files (app::RecentlyDeletedModel), searchable, with Restore and Delete Now. A restore
// says how far a big folder is. Every bucket call runs off the main thread, one at a time; the
// buttons wait meanwhile.
//
// One per process, made by the entry point. Main thread only.
class RecentlyDeletedWindowController final : public QObject {
    Q_OBJECT
public:
    // `state` is borrowed and outlives this object.
    explicit RecentlyDeletedWindowController(app::AppState& state);
    ~RecentlyDeletedWindowController() override;

    // Shows the window for the configured bucket and lists it again.
    void show();

signals:
    void progressShown(QString line);

private:
    void refresh();
    void showRows();
    void restoreSelected();
    void deleteSelected();
    std::vector<app::RecentlyDeletedModel::Row> selectedRows() const;
    void setBusy(bool busy, const QString& line);

    app::AppState& state_;
    std::shared_ptr<app::RecentlyDeletedModel> model_;
    std::vector<app::RecentlyDeletedModel::Row> shown_;
    bool busy_ = false;
    std::unique_ptr<QWidget> window_;
    QLabel* summary_ = nullptr;
    QLineEdit* search_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* restore_ = nullptr;
    QPushButton* deleteNow_ = nullptr;
};

}  // namespace velmora::ui

/*
 * Runs a window that lists deleted and replaced files and restores them or deletes them for good.
 * show() puts a fresh model in model_, draws its rows and starts a listing. refresh(),
 * restoreSelected() and deleteSelected() hand the slow call to offMainThread() and redraw when it
 * ends, unless show() has replaced the model they captured. shown_ mirrors the list row by row,
 * which is how a selection turns back into model rows. showRows() needs a model, so show() has to
 * come first.
 */
#include "ui/RecentlyDeletedWindowController.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QVBoxLayout>

#include "app/DefaultDriveServices.h"
#include "core/net/CurlHttpTransport.h"
#include "core/util/Paths.h"
#include "core/util/Text.h"
#include "ui/Background.h"
#include "ui/WindowPresentation.h"

namespace velmora::ui {

namespace {
QString q(const std::string& text) {
    return QString::fromStdString(text);
}
}  // namespace

RecentlyDeletedWindowController::RecentlyDeletedWindowController(app::AppState& state) : state_(state) {
    window_ = std::make_unique<QWidget>(
        nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    window_->setWindowTitle("Recently Deleted");
    window_->setObjectName("VelmoraRecentlyDeletedWindow");
    window_->resize(720, 460);
    auto* layout = new QVBoxLayout(window_.get());
    summary_ = new QLabel;
    summary_->setWordWrap(true);
    layout->addWidget(summary_);
    search_ = new QLineEdit;
    search_->setPlaceholderText("Search");
    search_->setClearButtonEnabled(true);
    layout->addWidget(search_);
    list_ = new QTreeWidget;
    list_->setColumnCount(4);
    list_->setHeaderLabels({"Deleted", "Computer", "Size", "Where it was"});
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->header()->setStretchLastSection(true);
    layout->addWidget(list_, 1);
    auto* buttons = new QHBoxLayout;
    status_ = new QLabel;
    buttons->addWidget(status_, 1);
    deleteNow_ = new QPushButton("Delete Now");
    restore_ = new QPushButton("Restore");
    restore_->setDefault(true);
    buttons->addWidget(deleteNow_);
    buttons->addWidget(restore_);
    layout->addLayout(buttons);

    // There is no model before the first show(). Text already in the field by then is passed on by
    // show() itself.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!model_) return;
        model_->setSearch(text.toStdString());
        showRows();
    });
    connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
        const bool any = !selectedRows().empty();
        restore_->setEnabled(any && !busy_);
        deleteNow_->setEnabled(any && !busy_);
    });
    connect(restore_, &QPushButton::clicked, this, [this] { restoreSelected(); });
    connect(deleteNow_, &QPushButton::clicked, this, [this] { deleteSelected(); });
    // A restore emits progressShown from its worker, so the connection is queued explicitly: the
    // label is then set from the main thread's event loop and not from the worker.
    connect(this, &RecentlyDeletedWindowController::progressShown, status_, &QLabel::setText, Qt::QueuedConnection);
}

RecentlyDeletedWindowController::~RecentlyDeletedWindowController() = default;

void RecentlyDeletedWindowController::show() {
    const config::VelmoraConfig& config = state_.config();
    // Stays null when no bucket is configured. The model is still made, so the window opens with a
    // summary and the empty text.
    std::shared_ptr<const r2::R2Client> client;
    if (config.isConfigured())
        client =
            std::make_shared<r2::R2Client>(app::bucketSettings(config), std::make_shared<net::CurlHttpTransport>());
    model_ = std::make_shared<app::RecentlyDeletedModel>(
        client, drive::SafetyNet({config.keepDeletedDays, paths::shortHostName("computer"), nullptr}));
    // The search field outlives the model, so its text is handed to the new one. Otherwise the
    // field would show a filter that the rows ignore.
    model_->setSearch(search_->text().toStdString());
    showRows();
    presentCentred(*window_);
    refresh();
}

// Sets the busy flag, the status line and both buttons together. The buttons need an idle window
// and a selection, so ending a task with nothing selected leaves them disabled.
void RecentlyDeletedWindowController::setBusy(bool busy, const QString& line) {
    busy_ = busy;
    status_->setText(line);
    const bool any = !selectedRows().empty();
    restore_->setEnabled(!busy && any);
    deleteNow_->setEnabled(!busy && any);
}

void RecentlyDeletedWindowController::refresh() {
    auto model = model_;
    setBusy(true, "Looking in the bucket...");
    offMainThread<Status>(
        this, [model] { return model->refresh(); },
        [this, model](Status listed) {
            if (model != model_) return;  // shown again meanwhile
            setBusy(false, listed.ok() ? QString() : q(text::oneLine(listed.error().description)));
            showRows();
        });
}

void RecentlyDeletedWindowController::showRows() {
    summary_->setText(q(model_->summary()));
    // shown_ is the copy the list is built from, in the same order. Sorting the list widget or
    // adding rows elsewhere would break the index lookup in selectedRows().
    shown_ = model_->rows();
    list_->clear();
    for (const auto& row : shown_) {
        auto* item = new QTreeWidgetItem(
            list_, QStringList{q(row.time), q(row.computer), q(row.size),
                               q(row.path) + (row.earlierVersion ? QString(" (earlier version)") : QString())});
        item->setToolTip(3, q(row.path));
    }
    // The placeholder sits at index 0 while shown_ is empty. Without item flags it cannot be
    // selected, and the bounds check in selectedRows() would drop it anyway.
    if (shown_.empty()) {
        auto* item = new QTreeWidgetItem(list_, QStringList{QString(), QString(), QString(), q(model_->emptyText())});
        item->setFlags(Qt::NoItemFlags);
    }
    list_->resizeColumnToContents(0);
    list_->resizeColumnToContents(1);
    // Keeps the present state and line. The call is there for the buttons, which must follow the
    // selection lost when the list was rebuilt.
    setBusy(busy_, status_->text());
}

std::vector<app::RecentlyDeletedModel::Row> RecentlyDeletedWindowController::selectedRows() const {
    std::vector<app::RecentlyDeletedModel::Row> rows;
    for (auto* item : list_->selectedItems()) {
        const int index = list_->indexOfTopLevelItem(item);
        if (index >= 0 && static_cast<std::size_t>(index) < shown_.size())
            rows.push_back(shown_[static_cast<std::size_t>(index)]);
    }
    return rows;
}

void RecentlyDeletedWindowController::restoreSelected() {
    auto rows = selectedRows();
    if (rows.empty() || busy_) return;
    auto model = model_;
    setBusy(true, "Restoring...");
    QPointer<RecentlyDeletedWindowController> self(this);
    offMainThread<std::string>(
        this,
        [model, rows, self] {
            std::size_t files = 0;
            for (const auto& row : rows) {
                // Rows are restored in turn and the first failure ends the run: with three rows
                // and a failure on the second, the first stays restored and the third is not
                // tried. The line then names the failed path and gives no count.
                auto restored = model->restore(row, [self](std::size_t done, std::size_t total) {
                    // Limits how often the label is updated. With 120 files the line appears at
                    // 50, 100 and 120; the test against the total makes sure the last step is
                    // shown.
                    if (self && (done % 50 == 0 || done == total))
                        emit self->progressShown(QString("Restored %1 of %2 files").arg(done).arg(total));
                });
                if (!restored.ok())
                    return row.path + " was not restored: " + text::oneLine(restored.error().description);
                files += restored->files;
            }
            return "Restored " + std::to_string(files) + (files == 1 ? " file" : " files");
        },
        [this, model](std::string line) {
            if (model != model_) return;
            setBusy(false, q(line));
            showRows();
        });
}

void RecentlyDeletedWindowController::deleteSelected() {
    auto rows = selectedRows();
    if (rows.empty() || busy_) return;
    const QString what = rows.size() == 1 ? q(rows.front().path) : QString("%1 items").arg(rows.size());
    // Cancel is the default button, so pressing Enter does not delete. Closing the dialog counts
    // as a refusal too, since anything but Yes returns.
    if (QMessageBox::question(window_.get(), "Delete Now",
                              "Delete " + what + " for good, on every device? This cannot be undone.",
                              QMessageBox::Cancel | QMessageBox::Yes, QMessageBox::Cancel) != QMessageBox::Yes)
        return;
    auto model = model_;
    setBusy(true, "Deleting...");
    offMainThread<Status>(
        this, [model, rows] { return model->deleteNow(rows); },
        [this, model](Status deleted) {
            if (model != model_) return;
            setBusy(false, deleted.ok() ? QString("Deleted for good") : q(text::oneLine(deleted.error().description)));
            // Redraws after a failure as well, so the list shows what the model holds now.
            showRows();
        });
}

}  // namespace velmora::ui

/*
 * Builds the dialog for watching and steering a replay: the recording's path, its calls one per
 * row with the awaited one marked, and lines for divergence and status. It holds no replay state
 * beyond the marked row. Clicks, the window's close box and Escape go out through the callbacks in
 * actions_, and what the user then sees comes back through the Show and Set methods. ShowRecording
 * fills the rows that ShowCurrent marks, so it has to run first.
 */
#include "replay_dialog.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace {

// The current call's mark, and the blank that keeps the other rows in line with it.
const QString kCurrentMark = QStringLiteral("\u25b6 ");
// As long as kCurrentMark, two characters, because ShowCurrent swaps one prefix for the other by
// cutting off its size.
const QString kNoMark = QStringLiteral("  ");

QLabel* WrappingLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

// The callbacks are invoked without a check, so each of the four must be set; calling an empty
// std::function throws.
ReplayDialog::ReplayDialog(QWidget* parent, Actions actions) : QDialog(parent), actions_(std::move(actions)) {
    setWindowTitle(QStringLiteral("Replay Source"));
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(BuildRecordingRow());

    source_ = WrappingLabel(this);
    origin_ = WrappingLabel(this);
    layout->addWidget(source_);
    layout->addWidget(origin_);

    auto* callsLabel = new QLabel(QStringLiteral("Ca&lls:"), this);
    calls_ = new QListWidget(this);
    calls_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    calls_->setMinimumSize(560, 260);
    callsLabel->setBuddy(calls_);
    layout->addWidget(callsLabel);
    // The stretch of 1 gives the list the extra height when the dialog grows.
    layout->addWidget(calls_, 1);

    divergence_ = WrappingLabel(this);
    divergence_->setStyleSheet(QStringLiteral("color: #a00000"));
    divergence_->hide();
    layout->addWidget(divergence_);
    status_ = WrappingLabel(this);
    layout->addWidget(status_);
    layout->addWidget(BuildButtons());
    // Needs every control to exist, so it follows both Build calls and the creation of the labels
    // and the list.
    NameControls();
    setTabOrder(path_, chooseButton_);
    setTabOrder(chooseButton_, calls_);
    setTabOrder(calls_, playButton_);
    setTabOrder(playButton_, stepButton_);
    setTabOrder(stepButton_, closeButton_);
    playButton_->setFocus();
}

QWidget* ReplayDialog::BuildRecordingRow() {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(QStringLiteral("&Recording:"), row);
    path_ = new QLineEdit(row);
    path_->setReadOnly(true);
    label->setBuddy(path_);
    chooseButton_ = new QPushButton(QStringLiteral("C&hoose\u2026"), row);
    layout->addWidget(label);
    layout->addWidget(path_, 1);
    layout->addWidget(chooseButton_);
    connect(chooseButton_, &QPushButton::clicked, this, [this] { Choose(); });
    return row;
}

QWidget* ReplayDialog::BuildButtons() {
    auto* buttons = new QWidget(this);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch();
    playButton_ = new QPushButton(QStringLiteral("&Play"), buttons);
    playButton_->setDefault(true);
    stepButton_ = new QPushButton(QStringLiteral("S&tep"), buttons);
    closeButton_ = new QPushButton(QStringLiteral("&Close"), buttons);
    row->addWidget(playButton_);
    row->addWidget(stepButton_);
    row->addWidget(closeButton_);
    connect(playButton_, &QPushButton::clicked, this, [this] { actions_.play(); });
    connect(stepButton_, &QPushButton::clicked, this, [this] { actions_.step(); });
    connect(closeButton_, &QPushButton::clicked, this, [this] { actions_.close(); });
    return buttons;
}

// Names for tools that drive the dialog (tests, accessibility, automation).
void ReplayDialog::NameControls() {
    const std::pair<QWidget*, const char*> names[] = {
        {path_, "recording"}, {chooseButton_, "choose"}, {source_, "source"},   {origin_, "origin"},
        {calls_, "calls"},    {divergence_, "divergence"}, {status_, "status"}, {playButton_, "play"},
        {stepButton_, "step"}, {closeButton_, "close"}};
    for (const auto& [widget, name] : names) widget->setObjectName(QLatin1String(name));
}

// The file dialog starts in the folder of the recording shown: with /a/b.cpes in the field it
// opens in /a.
void ReplayDialog::Choose() {
    const QString start = path_->text().isEmpty() ? QString() : QFileInfo(path_->text()).absolutePath();
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Choose a Recording"), start,
                                                      QStringLiteral("Session recordings (*.cpes);;All files (*)"));
    // Cancelling gives an empty path, and the present recording stays.
    if (path.isEmpty()) return;
    actions_.choose(path.toStdString());
    // What follows a choice is playing it.
    if (playButton_->isEnabled()) playButton_->setFocus();
}

// Replaces all rows. view.seenBySource must be at least as long as view.calls, since it is indexed
// without a check.
void ReplayDialog::ShowRecording(const RecordingView& view) {
    path_->setText(QString::fromStdString(view.path));
    source_->setText(QStringLiteral("Recorded source: ") + QString::fromStdString(view.source));
    origin_->setText(QString::fromStdString(view.origin));
    origin_->setVisible(!view.origin.empty());
    calls_->clear();
    // The marked row went with the old list; item(-1) is null, so the next ShowCurrent finds
    // nothing to unmark.
    current_ = -1;
    const QColor managers = palette().color(QPalette::Disabled, QPalette::Text);
    for (std::size_t i = 0; i < view.calls.size(); ++i) {
        auto* item = new QListWidgetItem(kNoMark + QString::fromStdString(view.calls[i]), calls_);
        if (!view.seenBySource[i]) item->setForeground(managers);
    }
}

// Moves the mark by rewriting the prefixes of two rows. Going from row 3 to row 4, row 3 trades
// the arrow for blanks and row 4 the reverse. The old row is restored first, so naming the same
// row twice does not cut into its text.
void ReplayDialog::ShowCurrent(int row) {
    if (QListWidgetItem* old = calls_->item(current_)) old->setText(kNoMark + old->text().mid(kCurrentMark.size()));
    current_ = row;
    QListWidgetItem* item = calls_->item(row);
    // Row -1, a recording played out, ends here with no row marked.
    if (item == nullptr) {
        calls_->clearSelection();
        return;
    }
    item->setText(kCurrentMark + item->text().mid(kNoMark.size()));
    calls_->setCurrentItem(item);
    calls_->scrollToItem(item, QAbstractItemView::PositionAtCenter);
}

// An empty text hides the line, so it takes no room in the layout.
void ReplayDialog::ShowDivergence(const QString& text) {
    divergence_->setText(text.isEmpty() ? QString() : QStringLiteral("Departed from the recording at ") + text);
    divergence_->setVisible(!text.isEmpty());
}

void ReplayDialog::SetStatus(const QString& text) { status_->setText(text); }

void ReplayDialog::SetPlayEnabled(bool enabled) {
    // Without a change the focus stays where the user put it.
    if (enabled == playButton_->isEnabled()) return;
    playButton_->setEnabled(enabled);
    stepButton_->setEnabled(enabled);
    QPushButton* next = enabled ? playButton_ : chooseButton_;
    next->setDefault(true);
    next->setFocus();
}

// The event is ignored so that the window stays up until the owner deletes it. QDialog's own
// handler is not called, as it would go through reject() and ask to close a second time.
void ReplayDialog::closeEvent(QCloseEvent* event) {
    event->ignore();
    actions_.close();
}

// Escape arrives here. QDialog::reject() is left out because it would hide the dialog before the
// close request is dealt with.
void ReplayDialog::reject() { actions_.close(); }

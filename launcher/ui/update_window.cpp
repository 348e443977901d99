/*
 * Shows the progress and outcome of an app update and hands the user's choice back to the model. A
 * change of phase or version label in the model leads to render, which sets the texts and the
 * visibility of the widgets from the phase it is given. Buttons and keys go through onCancel and
 * onRelaunch, which call the model by default. The ready_ flag that render stores decides which
 * keys act. Closing the window tells the model, if it still holds this window, and then schedules
 * the deletion.
 */
#include "update_window.h"

#include <cmath>

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_update_model.h"
#include "style.h"
#include "texts.h"

namespace Launcher::Ui {
namespace {

using Kind = UpdatePhase::Kind;

QString bytes(qint64 count) {
    // SI units count in thousands, with one decimal and the default locale's number format:
    // 1500000 reads as 1.5 MB in English.
    return QLocale().formattedDataSize(count, 1, QLocale::DataSizeSIFormat);
}

QString headerFor(const UpdatePhase& phase, const QString& version) {
    switch (phase.kind) {
    case Kind::Downloading: return Texts::kDownloadingHeader.arg(version);
    case Kind::Preparing: return Texts::kCheckingHeader.arg(version);
    case Kind::Ready: return Texts::kReadyHeader.arg(version);
    case Kind::Failed: return Texts::kUpdateFailedHeader;
    case Kind::Idle:
    case Kind::Checking: return Texts::kUpdateHeader;
    }
    return Texts::kUpdateHeader;
}

} // namespace

// The total must be above zero because it is the divisor; render checks this first. Only the
// percentage is capped: 1200 received of 1000 still prints the larger count, but 100%.
QString ProgressLine(qint64 received, qint64 total) {
    const double shown = static_cast<double>(std::min(received, total));
    const long long percent = std::llround(shown / static_cast<double>(total) * 100.0);
    return bytes(received) + QStringLiteral(" of ") + bytes(total) + QStringLiteral(" \u00b7 ") +
           QString::number(percent) + u'%';
}

UpdateWindow::UpdateWindow(AppUpdateModel& model, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(model), header_(new QLabel(this)),
      progress_(new QProgressBar(this)),
      detail_(new ToneLabel({}, TextStyle::Callout, Tone::Secondary, this)),
      readyText_(new QLabel(Texts::kUpdatePassed, this)), failure_(new QPlainTextEdit(this)),
      relaunch_(new QPushButton(Literal(Texts::kUpdateAndRelaunch), this)),
      cancel_(new QPushButton(this)) {
    setWindowTitle(Texts::kUpdateWindowTitle);
    resize(480, 240);
    setMinimumSize(420, 200);
    // Set before the buttons are connected, so that a click finds a handler.
    onCancel = [this] { model_.cancel(); };
    onRelaunch = [this] { model_.relaunch(); };

    header_->setFont(StyleFont(TextStyle::Headline));
    progress_->setTextVisible(false);
    failure_->setReadOnly(true);
    failure_->setMaximumHeight(120);
    failure_->setFrameShape(QFrame::NoFrame);
    failure_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(relaunch_);
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    // The casts give the braced list one element type, which the loop needs to deduce it.
    for (QWidget* row : {static_cast<QWidget*>(header_), static_cast<QWidget*>(progress_),
                         static_cast<QWidget*>(detail_), static_cast<QWidget*>(readyText_),
                         static_cast<QWidget*>(failure_)}) {
        column->addWidget(row);
    }
    column->addStretch();
    column->addLayout(buttons);

    // The handler is looked up at the time of the click, so one assigned after construction takes
    // effect. It must not be empty, since calling an empty std::function throws.
    connect(relaunch_, &QPushButton::clicked, this, [this] { onRelaunch(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { onCancel(); });
    const auto refresh = [this] { render(model_.phase(), model_.versionLabel()); };
    connect(&model_, &AppUpdateModel::phaseChanged, this, refresh);
    connect(&model_, &AppUpdateModel::versionLabelChanged, this, refresh);
    // The model may already be in the middle of an update when the window opens, so the current
    // phase is drawn without waiting for a signal.
    refresh();
}

// Reads the phase passed in and not the model, so it can draw a phase the model is not in.
void UpdateWindow::render(const UpdatePhase& phase, const QString& versionLabel) {
    header_->setText(headerFor(phase, versionLabel));
    ready_ = phase.kind == Kind::Ready;
    const bool failed = phase.kind == Kind::Failed;
    const bool busy = !ready_ && !failed;
    progress_->setVisible(busy);
    detail_->setVisible(busy);
    readyText_->setVisible(ready_);
    failure_->setVisible(failed);
    relaunch_->setVisible(ready_);
    cancel_->setText(failed ? Texts::kClose : Texts::kCancel);
    // Setting the text again would reset the reader's selection and scroll position, so an
    // unchanged message is left alone.
    if (failed && failure_->toPlainText() != phase.text) {
        failure_->setPlainText(phase.text);
    }
    switch (phase.kind) {
    case Kind::Downloading:
        if (phase.total > 0) {
            progress_->setRange(0, 1000);
            // The bar counts thousandths: 3000000 of 12000000 gives 250. Multiplying before
            // dividing keeps the fraction in integer arithmetic, and the cap keeps the value
            // within the range.
            progress_->setValue(static_cast<int>(
                std::min(phase.received, phase.total) * 1000 / phase.total));
            detail_->setText(ProgressLine(phase.received, phase.total));
        } else {
            // An empty range turns the bar into a busy indicator, used here while the total is
            // unknown.
            progress_->setRange(0, 0);
            detail_->setText(bytes(phase.received));
        }
        break;
    case Kind::Preparing:
        progress_->setRange(0, 0);
        detail_->setText(phase.text);
        break;
    // Ready and Failed land here too, but their bar and detail line are hidden, so the values do
    // not show.
    default:
        progress_->setRange(0, 0);
        detail_->setText(Texts::kCheckingForUpdate);
        break;
    }
}

void UpdateWindow::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    // Return acts only once the update is ready, and Escape only before that or after a failure,
    // where it does what the Close button does. Other keys go to the base class.
    if (ready_ && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
        onRelaunch();
    } else if (!ready_ && key == Qt::Key_Escape) {
        onCancel();
    } else {
        QWidget::keyPressEvent(event);
    }
}

void UpdateWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // The model is told only while it still holds this window. Deletion is deferred because the
    // window is still handling its own event.
    if (model_.window() == this) {
        model_.windowDidClose();
        deleteLater();
    }
}

} // namespace Launcher::Ui

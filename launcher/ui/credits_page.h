// The credits and licences page laid over the main window's content.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QString>
#include <QUuid>
#include <QWidget>

class QPushButton;

namespace Launcher {
class LauncherModel;
class Workspace;
} // namespace Launcher

namespace Launcher::Ui {

struct CreditEntry {
    QUuid id = QUuid::createUuid();
    QString text;
    std::optional<QString> url;
};

struct CreditBlock {
    QUuid id = QUuid::createUuid();
    QString heading;
    QList<CreditEntry> lines;
};

// The cards (the credits, then the libraries with their licences), built on first use with the launcher's version of that
// moment and kept for the rest of the process.
const QList<CreditBlock>& CreditBlocks(const LauncherModel& model);
// The page's subtitle, naming the author of the port this one is based on.
QString CreditsSubtitle();

struct GridRow {
    qsizetype start;
    qsizetype end;
};
// Rows of `perRow` cards in table order; the last row may be shorter.
QList<GridRow> GridRows(qsizetype count, qsizetype perRow);

class CreditsPage : public QWidget {
    Q_OBJECT

public:
    CreditsPage(const QList<CreditBlock>& blocks, std::shared_ptr<Workspace> workspace,
                std::function<void()> onClose, QWidget* parent = nullptr);

    QPushButton* closeButton() const { return close_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* card(const CreditBlock& block);

    std::shared_ptr<Workspace> workspace_;
    std::function<void()> onClose_;
    QPushButton* close_;
};

} // namespace Launcher::Ui

// The settings form: the global record, or one game's record, edited in four
// sections. Every change is written at once; there is no Save or Cancel.
#pragma once

#include <functional>
#include <optional>

#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

#include "controls.h"
#include "port_settings.h"

class QCheckBox;
class QPushButton;

namespace Launcher {
class LauncherModel;
}

namespace Launcher::Ui {

// The two-way link between the form and one whole record, and the kinds of
// edit built on it. Each edit reads the record afresh.
class SettingsLink {
public:
    SettingsLink(LauncherModel& model, std::optional<QString> gameID);

    PortSettings read() const;
    void write(const PortSettings& settings) const;

    // Puts the value into the field and writes the record.
    template <class T>
    void setPlain(T PortSettings::*field, const T& value) const {
        PortSettings settings = read();
        settings.*field = value;
        write(settings);
    }
    // A plain edit, then the preset marked "custom" in a second write, also
    // when the value was already stored.
    template <class T>
    void setCustom(T PortSettings::*field, const T& value) const {
        setPlain(field, value);
        markCustom();
    }
    // Applies a whole preset; never marks "custom" itself.
    void setQuality(const QString& preset) const;
    // "off" turns sharpening off and keeps the strength; a strength turns it
    // on with that strength. Marks "custom" in the same single write.
    void setSharpening(const QString& choice) const;
    static QString sharpening(const PortSettings& settings);

private:
    void markCustom() const;

    LauncherModel& model_;
    std::optional<QString> gameID_;
};

struct Language {
    const char* code;
    const char* name;
};
extern const Language kLanguages[22];

class PortSettingsView : public QWidget {
    Q_OBJECT

public:
    PortSettingsView(LauncherModel& model, std::optional<QString> gameID, QWidget* parent = nullptr);

    const std::optional<QString>& gameID() const { return gameID_; }
    // Controls by their row title, for inspection.
    SegmentedControl* segmented(const QString& title) const;
    PopUpMenu* popUp(const QString& title) const;
    QCheckBox* toggle(const QString& title) const;
    bool rowShown(const QString& title) const;
    QStringList sectionTitles() const { return sections_; }

private:
    struct Row {
        QWidget* widget;
        std::function<void(const PortSettings&)> show;
        std::function<bool(const PortSettings&)> visible;
    };
    using Visible = std::function<bool(const PortSettings&)>;
    using StringField = QString PortSettings::*;
    using BoolField = bool PortSettings::*;

    QWidget* section(const QString& title);
    void addRow(QWidget* section, const QString& title, QWidget* widget,
                std::function<void(const PortSettings&)> show, Visible visible = {});
    void addSegmented(QWidget* section, const QString& title, QList<Choice> choices,
                      StringField field, bool custom, Visible visible = {});
    void addPopUp(QWidget* section, const QString& title, const QList<Choice>& choices,
                  int maxWidth, StringField field, bool custom, Visible visible = {});
    void addToggle(QWidget* section, const QString& title, const QString& note, BoolField field,
                   bool custom, Visible visible = {});
    void buildQuality();
    void buildPerformance();
    void buildEnhancements();
    void buildGame();
    void refresh();

    LauncherModel& model_;
    std::optional<QString> gameID_;
    SettingsLink link_;
    QList<Row> rows_;
    QHash<QString, QWidget*> controls_;
    QHash<QString, QWidget*> rowWidgets_;
    QStringList sections_;
};

// A settings window: the form in a scrolling area under its title, and a
// Close button that the Escape key presses too, so that the window can be
// closed where no window manager gives it a title bar.
class SettingsWindow : public QWidget {
    Q_OBJECT

public:
    SettingsWindow(LauncherModel& model, std::optional<QString> gameID, QWidget* parent = nullptr);
    PortSettingsView* form() const { return form_; }
    QPushButton* closeButton() const { return close_; }

protected:
    bool event(QEvent* event) override;

private:
    void updateTitle();
    // Shrinks the window and moves it up as far as needed for its frame to
    // fit the usable area of its screen. It runs each time the window is
    // shown, placed or sized until the window manager's frame is known and
    // has been fitted once; after that the player places the window.
    void fitScreen();

    LauncherModel& model_;
    PortSettingsView* form_;
    QPushButton* close_;
    bool fitted_ = false;
};

// "Game Settings", or "Game Settings — " and the game's title (its id when
// no game has it) for one game's window.
QString SettingsWindowTitle(const LauncherModel& model, const std::optional<QString>& gameID);

} // namespace Launcher::Ui

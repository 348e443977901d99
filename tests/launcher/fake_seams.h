// Fakes of the launcher's platform seams.
#pragma once

#include <deque>
#include <functional>
#include <optional>

#include <QList>
#include <QVariantMap>

#include "platform.h"

namespace LauncherTest {

using namespace Launcher;

// Records each alert and answers at once with a button index, taken from `answers` in order; when
// they run out, the first button is pressed. With answers {1}, the first alert gets 1 and the next
// gets 0.
struct FakeAlerts final : Alerts {
    QList<AlertRequest> shown;
    std::deque<int> answers; // empty: the first button
    int run(const AlertRequest& alert) override {
        shown.append(alert);
        if (answers.empty()) {
            return 0;
        }
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

struct FakeFolderPanel final : FolderPanel {
    // Empty means cancelled. A call does not use the value up, so it answers later panels too
    // until the test resets it.
    std::optional<QString> answer;
    QStringList messages;
    QList<FolderRequest> requests;
    std::optional<QString> chooseFolder(const FolderRequest& request) override {
        messages.append(request.message);
        requests.append(request);
        return answer;
    }
};

// A bookmark is a tag and the folder's path, such as "scoped:/a", so a test can read from the
// stored bytes which kind was made and for which folder.
struct FakeBookmarks final : Bookmarks {
    bool scopedCreates = true;
    bool scopedResolves = true;
    std::optional<QByteArray> create(const QString& folder, bool scoped) override {
        if (scoped && !scopedCreates) {
            return std::nullopt;
        }
        return (scoped ? QByteArray("scoped:") : QByteArray("plain:")) + folder.toUtf8();
    }
    std::optional<QString> resolve(const QByteArray& bookmark, bool scoped) override {
        // The `scoped` argument decides, not the tag: with scopedResolves off, "scoped:/a" still
        // resolves when asked for without scope.
        if (scoped && !scopedResolves) {
            return std::nullopt;
        }
        // Cuts at the first colon, so a path with colons of its own stays whole; bytes without a
        // colon stand for a bookmark that cannot be resolved.
        const qsizetype colon = bookmark.indexOf(':');
        if (colon < 0) {
            return std::nullopt;
        }
        return QString::fromUtf8(bookmark.sliced(colon + 1));
    }
    void startAccess(const QString&) override {}
    void stopAccess(const QString&) override {}
};

struct FakeWorkspace final : Workspace {
    QList<RunningApplication> applications;
    QStringList opened;
    QStringList links;
    bool opens = true;
    bool openFolder(const QString& folder) override {
        // Noted even when `opens` makes the call fail.
        opened.append(folder);
        return opens;
    }
    void openLink(const QString& url) override { links.append(url); }
    QList<RunningApplication> runningApplications() override { return applications; }
};

struct FakeBundle final : Bundle {
    std::optional<QString> resources;
    QVariantMap info;
    std::optional<QString> resourceFolder() const override { return resources; }
    QVariant infoValue(const QString& key) const override { return info.value(key); }
};

struct FakeMachine final : MachineChecks {
    bool os = true;
    bool machine = true;
    bool translation = true;
    bool osSupported() override { return os; }
    bool machineSupported() override { return machine; }
    bool translationPresent() override { return translation; }
};

// Runs nothing: the request is kept, and `done` waits for the test to call it. A second run()
// replaces the first.
struct FakePrivileged final : PrivilegedRunner {
    QString program;
    QStringList arguments;
    Done done;
    void run(const QString& p, const QStringList& a, Done d) override {
        program = p;
        arguments = a;
        done = std::move(d);
    }
};

struct FakeClipboard final : Clipboard {
    QString text;
    void setText(const QString& t) override { text = t; }
};

// Answers with the file set in `answer` (none: cancelled) when `finish` runs.
struct FakeSavePanel final : SavePanel {
    QList<SaveRequest> requests;
    Done pending;
    void begin(const SaveRequest& request, Done done) override {
        requests.append(request);
        pending = std::move(done);
    }
    void finish(const std::optional<QString>& file) {
        // Emptied before the call, so that a callback which begins another save does not have its
        // new request wiped. Needs a begin() first.
        Done done = std::move(pending);
        pending = nullptr;
        done(file);
    }
};

} // namespace LauncherTest

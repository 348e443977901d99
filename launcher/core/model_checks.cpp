// Whether this machine can run the engine, and installing the translation layer.
#include <QPointer>
#include <QTimer>

#include "launcher_model.h"
#include "texts.h"

namespace Launcher {

bool LauncherModel::rosettaInstalled() const {
    if (platform_.simulateMissingRosetta) {
        return simulatedRosettaInstalled_;
    }
    return platform_.machine->translationPresent();
}

// Tests the system, then the machine, then the translation layer, and the first failure decides
// the block. The first two also clear the missing flag, so offerRosetta does not propose an
// install that would not lift the block.
void LauncherModel::checkRuntime() {
    if (!platform_.machine->osSupported()) {
        setRuntimeBlock(Texts::kNeedsNewerOs);
        setRosettaMissing(false);
        return;
    }
    if (!platform_.machine->machineSupported()) {
        setRuntimeBlock(Texts::kNeedsMachine);
        setRosettaMissing(false);
        return;
    }
    const bool missing = !rosettaInstalled();
    setRosettaMissing(missing);
    setRuntimeBlock(missing ? std::optional<QString>(Texts::kRosettaBlock) : std::nullopt);
    // Only a status about the translation layer is replaced once the layer is present; other
    // messages stay.
    if (!missing && status_.startsWith(Texts::kRosettaPrefix)) {
        setStatus(dumpURL_ ? Texts::kChooseGame : Texts::kChooseDumpFolder);
    }
}

void LauncherModel::offerRosetta() {
    checkRuntime();
    if (!rosettaMissing_ || rosettaPrompted_ || installingRosetta_) {
        return;
    }
    // Set before the alert opens, so a call that comes in while it is showing returns above. The
    // question is asked once in the model's lifetime unless the flag is reset.
    rosettaPrompted_ = true;
    const int answer = platform_.alerts->run(
        {AlertRequest::Style::Informational, Texts::kRosettaNeeded,
         Texts::kRosettaNeededInfo + QStringLiteral("\n\n") + Texts::kRosettaInstallCommand,
         {Texts::kInstallRosetta, Texts::kCopyCommand, Texts::kNotNow}});
    // The answer is the button's position in the list above: 0 installs, 1 copies the command,
    // anything else declines.
    if (answer == 0) {
        installRosetta();
    } else if (answer == 1) {
        copyRosettaCommand();
        setStatus(Texts::kRosettaCopied);
    } else {
        setStatus(Texts::kRosettaDeclined);
    }
}

void LauncherModel::installRosetta() {
    // Stays set until rosettaInstallFinished and keeps offerRosetta from asking during the
    // install.
    installingRosetta_ = true;
    setStatus(Texts::kRosettaInstalling);
    const QPointer<LauncherModel> model(this);
    if (platform_.simulateMissingRosetta) {
        QTimer::singleShot(platform_.timing.simulatedInstall, this, [model] {
            if (model) {
                // Must come before the finishing call, which checks again through rosettaInstalled
                // and would otherwise still find the layer missing.
                model->simulatedRosettaInstalled_ = true;
                model->rosettaInstallFinished(0, QString());
            }
        });
        return;
    }
    // A fixed script line: nothing from outside reaches the shell command.
    const QString script = QStringLiteral("do shell script \"/usr/sbin/") +
                           Texts::kRosettaInstallCommand +
                           QStringLiteral("\" with administrator privileges");
    platform_.privileged->run(Texts::kOsascript, {QStringLiteral("-e"), script},
                              [model](int status, const QString& output) {
                                  if (model) {
                                      model->rosettaInstallFinished(status, output);
                                  }
                              });
}

void LauncherModel::copyRosettaCommand() {
    platform_.clipboard->setText(Texts::kRosettaInstallCommand);
}

// The exit status is ignored and a fresh check decides: if the layer is present, the install
// counts as done even after a failing status.
void LauncherModel::rosettaInstallFinished(int, const QString& output) {
    installingRosetta_ = false;
    checkRuntime();
    if (!rosettaMissing_) {
        setStatus(dumpURL_ ? Texts::kRosettaInstalledDump : Texts::kRosettaInstalledNoDump);
        return;
    }
    setStatus(Texts::kRosettaStillMissing);
    // A cancelled install needs no alert; the status line already says that the layer is still
    // missing.
    if (output.contains(Texts::kRosettaCancelledMarker)) {
        return;
    }
    QString informative;
    const QString trimmed = output.trimmed();
    if (!trimmed.isEmpty()) {
        // Output `failed` is shown above the hint, parted by a blank line; blank output leaves the
        // text starting with the hint.
        informative = trimmed + QStringLiteral("\n\n");
    }
    informative += Texts::kRosettaTerminalHint + QStringLiteral("\n\n") +
                   Texts::kRosettaInstallCommand;
    const int answer = platform_.alerts->run({AlertRequest::Style::Warning, Texts::kRosettaFailed,
                                              informative, {Texts::kCopyCommand, Texts::kClose}});
    if (answer == 0) {
        copyRosettaCommand();
    }
}

} // namespace Launcher

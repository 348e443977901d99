// Every fixed text the launcher shows, passes or looks for, in one place.
#pragma once

#include <QString>
#include <QStringList>

namespace Launcher::Texts {

// The three games of the collection, in card order.
struct GameTitle {
    const char* id;
    const char* title;
};
inline constexpr GameTitle kGames[] = {
    {"f1", "1. The Salt Crown"},
    {"f2", "2. The Glass Pass"},
    {"f3", "3. The Ash Veil"},
};

// Status line.
inline const QString kChooseDumpFolder = QStringLiteral("Choose the game folder you own.");
inline const QString kChooseGame = QStringLiteral("Choose a game.");
inline const QString kSomeFilesMissing = QStringLiteral("Some of the game files are missing.");
inline const QString kNotCollectionDump = QStringLiteral("This folder is not the collection dump.");
inline const QString kMissingEngine =
    QStringLiteral("This app is missing its bundled game engine. Download the latest release.");
inline const QString kCannotStartLauncher = QStringLiteral("Cannot start the launcher: ");
inline const QString kCannotStart = QStringLiteral("Cannot start: ");
inline const QString kStartingPrefix = QStringLiteral("Starting ");
inline const QString kEllipsis = QStringLiteral("\u2026");
inline const QString kPlayingPrefix = QStringLiteral("Playing ");
inline const QString kStoppedSuffix = QStringLiteral(" stopped.");
inline const QString kClosedSuffix = QStringLiteral(" closed.");
inline const QString kEndsClosed = QStringLiteral("closed.");
inline const QString kEndsStopped = QStringLiteral("stopped.");
// %1: where the unreadable file now lies.
inline const QString kSettingsSetAside = QStringLiteral(
    "launcher.json could not be read. It was kept as %1 and the defaults are in use.");
// %1: the settings file; %2: why it could not be written.
inline const QString kSettingsNotSaved = QStringLiteral(
    "The settings could not be saved to %1: %2. Your changes last until you quit the launcher.");

// Inspection replies.
inline const QString kMissingPrefix = QStringLiteral("Missing ");
inline const QString kMissingFiles = QStringLiteral("Missing files");
inline const QString kReplyYes = QStringLiteral("yes");

// Game start refusals.
inline const QString kMacCannotRun = QStringLiteral("This Mac cannot run the games.");
inline const QString kNativeMissing = QStringLiteral("The native runtime is missing.");
inline const QString kNativeMissingInfo = QStringLiteral(
    "Download the latest Tobin Varrow Collection release. The game engine is included in the app.");
inline const QString kOldDump = QStringLiteral("This dump is version 1.00, without update 1.02.");
inline const QString kOldDumpInfo = QStringLiteral(
    "Most of this port's fixes are written for update 1.02. Dump that update from your PS4 and "
    "choose it here, or extract it next to the game folder as a -patch folder.");
inline const QString kPlayAnyway = QStringLiteral("Play anyway");
inline const QString kNotNow = QStringLiteral("Not Now");

// Folders.
inline const QString kChoosePrompt = QStringLiteral("Choose");
inline const QString kChooseDumpMessage = QStringLiteral(
    "Choose the Tobin Varrow Collection folder you own. It needs eboot.bin and sce_sys.");
inline const QString kChooseUpdateMessage = QStringLiteral(
    "Choose the extracted update 1.02 folder, only if it is dumped apart from the game.");
inline const QString kNotTheDump =
    QStringLiteral("That folder is not the Tobin Varrow Collection dump.");
inline const QString kNotTheDumpInfo = QStringLiteral(
    "Choose the folder you own with eboot.bin, sce_sys, and the f1data, f2data, and f3data "
    "folders.");
inline const QString kNotAnUpdate = QStringLiteral("That is not an update folder.");
inline const QString kNotAnUpdateInfo = QStringLiteral("It needs eboot.bin and sce_sys/param.sfo.");
inline const QString kUpdateIsDump = QStringLiteral("That is the game folder itself.");
inline const QString kUpdateIsDumpInfo = QStringLiteral("Choose the update's folder.");

// Machine checks and the translation layer installation.
inline const QString kNeedsNewerOs = QStringLiteral("This build needs macOS 26 or newer.");
inline const QString kNeedsMachine = QStringLiteral(
    "This build needs Apple Silicon (M1 or newer). Intel Macs are not supported.");
inline const QString kRosettaBlock =
    QStringLiteral("Rosetta 2 is not installed. Install it to play.");
inline const QString kRosettaPrefix = QStringLiteral("Rosetta 2");
inline const QString kRosettaInstallCommand =
    QStringLiteral("softwareupdate --install-rosetta --agree-to-license");
inline const QString kRosettaNeeded = QStringLiteral("Rosetta 2 is needed to run the games.");
inline const QString kRosettaNeededInfo = QStringLiteral(
    "The game engine is built for Intel processors and runs on Apple Silicon through Rosetta 2. "
    "Install it now (your administrator password is asked), or run this command in Terminal:");
inline const QString kInstallRosetta = QStringLiteral("Install Rosetta 2");
inline const QString kCopyCommand = QStringLiteral("Copy Command");
inline const QString kClose = QStringLiteral("Close");
inline const QString kRosettaCopied = QStringLiteral(
    "Rosetta 2 is not installed. The install command is copied; run it in Terminal.");
inline const QString kRosettaDeclined =
    QStringLiteral("Rosetta 2 is not installed. Play stays off until it is.");
inline const QString kRosettaInstalling = QStringLiteral("Installing Rosetta 2\u2026");
inline const QString kRosettaStillMissing = QStringLiteral("Rosetta 2 is not installed.");
inline const QString kRosettaCancelledMarker = QStringLiteral("-128");
inline const QString kRosettaFailed = QStringLiteral("Rosetta 2 could not be installed.");
inline const QString kRosettaTerminalHint =
    QStringLiteral("You can run this command in Terminal instead:");
inline const QString kRosettaInstalledNoDump =
    QStringLiteral("Rosetta 2 is installed. Choose the game folder you own.");
inline const QString kRosettaInstalledDump =
    QStringLiteral("Rosetta 2 is installed. Choose a game.");
inline const QString kOsascript = QStringLiteral("/usr/bin/osascript");
inline const QString kSimulateMissingVariable = QStringLiteral("TVRC_SIMULATE_MISSING");
inline const QString kSimulateRosettaPiece = QStringLiteral("rosetta");

// Self-update.
inline const QString kStopGameBeforeUpdate =
    QStringLiteral("Stop the game before updating the launcher.");

// Files and keys.
inline const QString kSettingsFile = QStringLiteral("launcher.json");
inline const QString kSettingsSetAsideFile = QStringLiteral("launcher.json.invalid");
inline const QString kBootLog = QStringLiteral("native-boot.log");
inline const QString kSavesFolder = QStringLiteral("user");
inline const QString kDefaultSupportFolder = QStringLiteral("TobinVarrowCollection");
inline const QString kSupportFolderKey = QStringLiteral("TVRCSupportFolder");
inline const QString kVersionKey = QStringLiteral("CFBundleShortVersionString");
inline const QString kDefaultAppVersion = QStringLiteral("1.0");
inline const QString kDumpBookmark = QStringLiteral("dumpBookmark");
inline const QString kDumpPath = QStringLiteral("dumpPath");
inline const QString kUpdateBookmark = QStringLiteral("updateBookmark");
inline const QString kUpdatePath = QStringLiteral("updatePath");
inline const QString kEboot = QStringLiteral("eboot.bin");
inline const QString kParamSfo = QStringLiteral("sce_sys/param.sfo");
inline const QString kUroot = QStringLiteral("uroot");

// Starter script and its environment.
inline const QString kStarterScript = QStringLiteral("engine/launch.py");
inline const QString kBundledInterpreter = QStringLiteral("python/bin/python3");
inline const QString kSystemInterpreter = QStringLiteral("/usr/bin/python3");
inline const QString kNativeFolder = QStringLiteral("native");
inline const QString kNativeEngine = QStringLiteral("quarn_pc/out/Farrowind");
inline const QString kNativeProbe = QStringLiteral("quarn_pc/out/quarn-probe");
inline const QString kPortVersionFile = QStringLiteral("native/PORT_VERSION");
inline const QString kEnvNoBytecode = QStringLiteral("PYTHONDONTWRITEBYTECODE");
inline const QString kEnvSupportDir = QStringLiteral("FARROWIND_SUPPORT_DIR");
inline const QString kEnvNative = QStringLiteral("FARROWIND_NATIVE");

// Log filter.
inline const QStringList kImportantWords = {
    QStringLiteral("cannot"),    QStringLiteral("failed"), QStringLiteral("not found"),
    QStringLiteral("error"),     QStringLiteral("exception"), QStringLiteral("assert"),
    QStringLiteral("fatal"),
};
inline const QStringList kNormalPrefixes = {
    QStringLiteral("engine:"), QStringLiteral("game:"),    QStringLiteral("update:"),
    QStringLiteral("log:"),    QStringLiteral("patched:"), QStringLiteral("status "),
};
inline const QStringList kNormalWords = {QStringLiteral("starting"), QStringLiteral("guest image")};
inline const QStringList kPlayingWords = {QStringLiteral("Starting"), QStringLiteral("Guest image")};
inline const QString kRepeating = QStringLiteral(" (repeating)");

// The engine's window among the running applications.
inline const QString kProbeName = QStringLiteral("quarn-probe");
inline const QString kEngineName = QStringLiteral("farrowind");
inline const QString kLauncherIdentifier = QStringLiteral("tobinvarrowcollection");

} // namespace Launcher::Texts

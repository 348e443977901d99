// Every fixed text the launcher shows, passes or looks for, in one place.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Launcher::Texts {

// The three games of the collection, in card order.
struct GameTitle {
    const char* id;
    const char* title;
};
// Each title carries its own number, so moving an entry also means editing its text. The folder
// names f1data, f2data and f3data are spelled out in kNotTheDumpInfo and do not follow a change of
// id here.
inline constexpr GameTitle kGames[] = {
    {"f1", "1. The Salt Crown"},
    {"f2", "2. The Glass Pass"},
    {"f3", "3. The Ash Veil"},
};

// Status line.
inline const QString kChooseDumpFolder = QStringLiteral("Choose the game folder you own.");
// The same sentence ends kRosettaInstalledDump; a new wording belongs in both.
inline const QString kChooseGame = QStringLiteral("Choose a game.");
inline const QString kSomeFilesMissing = QStringLiteral("Some of the game files are missing.");
inline const QString kNotCollectionDump = QStringLiteral("This folder is not the collection dump.");
inline const QString kMissingEngine =
    QStringLiteral("This app is missing its bundled game engine. Download the latest release.");
// %1: the folder.
inline const QString kDumpUnreadable =
    QStringLiteral("The game folder %1 cannot be read. Check its permissions or choose it again.");
// %1: the folder as it was remembered.
inline const QString kDumpGone =
    QStringLiteral("The game folder %1 is no longer there. Choose it again.");
// Texts that end in a space are front halves: the rest is joined on directly, so trimming them
// would run the words together.
inline const QString kCannotStartLauncher = QStringLiteral("Cannot start the launcher: ");
inline const QString kCannotStart = QStringLiteral("Cannot start: ");
inline const QString kStartingPrefix = QStringLiteral("Starting ");
// One character, written as an escape so that the source encoding does not matter. "Starting ", a
// title and this make "Starting 1. The Salt Crown…".
inline const QString kEllipsis = QStringLiteral("\u2026");
inline const QString kPlayingPrefix = QStringLiteral("Playing ");
inline const QString kStoppedSuffix = QStringLiteral(" stopped.");
inline const QString kClosedSuffix = QStringLiteral(" closed.");
// This and kEndsStopped are the tails of kClosedSuffix and kStoppedSuffix without the leading
// space, so a line built with a suffix also ends with its tail. Change the wording in both, or an
// ends-with test stops matching.
inline const QString kEndsClosed = QStringLiteral("closed.");
inline const QString kEndsStopped = QStringLiteral("stopped.");
// %1: where the unreadable file now lies.
inline const QString kSettingsSetAside = QStringLiteral(
    "launcher.json could not be read. It was kept as %1 and the defaults are in use.");
// %1: the settings file; %2: why it could not be written.
inline const QString kSettingsNotSaved = QStringLiteral(
    "The settings could not be saved to %1: %2. Your changes last until you quit the launcher.");

// %1: the saves folder.
inline const QString kNoFolderOpener = QStringLiteral(
    "No program to show folders is installed (such as xdg-open). The saves are in %1.");

// Inspection replies.
inline const QString kMissingPrefix = QStringLiteral("Missing ");
// Starts with kMissingPrefix, so a starts-with test for the prefix matches this text too; where
// the two must be told apart, this one has to be compared first.
inline const QString kMissingFiles = QStringLiteral("Missing files");
inline const QString kReplyYes = QStringLiteral("yes");

// Game start refusals.
inline const QString kMacCannotRun = QStringLiteral("This computer cannot run the games.");
inline const QString kNativeMissing = QStringLiteral("The native runtime is missing.");
inline const QString kNativeMissingInfo = QStringLiteral(
    "Download the latest Tobin Varrow Collection release. The game engine is included in the app.");
// The update number stands in this text, in kOldDumpInfo and in kChooseUpdateMessage as plain
// words; a newer update means editing all three.
inline const QString kOldDump = QStringLiteral("This dump is version 1.00, without update 1.02.");
// Neighbouring literals are joined into one string, so the space at the end of a piece is what
// separates "and" from "choose".
inline const QString kOldDumpInfo = QStringLiteral(
    "Most of this port's fixes are written for update 1.02. Dump that update from your PS4 and "
    "choose it here, or extract it next to the game folder as a -patch folder.");
inline const QString kPlayAnyway = QStringLiteral("Play anyway");
inline const QString kNotNow = QStringLiteral("Not Now");

// Folders.
inline const QString kGameFolder = QStringLiteral("Game folder");
inline const QString kUpdateFolder = QStringLiteral("Update folder (optional)");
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
// "It" refers to the folder in kNotAnUpdate, so this text makes sense only after that one. The
// file names repeat kEboot and kParamSfo by hand.
inline const QString kNotAnUpdateInfo = QStringLiteral("It needs eboot.bin and sce_sys/param.sfo.");
// The game folder also holds eboot.bin and sce_sys, so looking for those names alone cannot tell
// it from an update; this refusal needs a comparison of the two folders.
inline const QString kUpdateIsDump = QStringLiteral("That is the game folder itself.");
inline const QString kUpdateIsDumpInfo = QStringLiteral("Choose the update's folder.");

// Machine checks and the translation layer installation.
inline const QString kNeedsNewerOs = QStringLiteral("This build needs macOS 26 or newer.");
inline const QString kNeedsMachine = QStringLiteral("This build needs an x86-64 processor.");
inline const QString kRosettaBlock =
    QStringLiteral("Rosetta 2 is not installed. Install it to play.");
// Opens kRosettaBlock, kRosettaDeclined, kRosettaFailed and both installed messages, so a
// starts-with test covers good and bad outcomes alike. kRosettaInstalling begins with "Installing"
// and does not match.
inline const QString kRosettaPrefix = QStringLiteral("Rosetta 2");
// --agree-to-license accepts the license in advance, so softwareupdate does not stop for an
// answer. Users are told to run this text in Terminal, so it must stay a valid command line as
// written.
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
// AppleScript's error number for a cancelled dialog, held as text. The words of that error change
// with the system language, the number does not.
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
inline const QString kBundleIdentifier = QStringLiteral("com.orchardworks.tobinvarrowcollection");
// HTTP header values are bytes, hence QByteArray here and below. This media type asks GitHub's API
// for its JSON form.
inline const QByteArray kFeedAccept = QByteArrayLiteral("application/vnd.github+json");
// GitHub's API refuses requests that carry no User-Agent, so a header of this kind has to be sent.
inline const QByteArray kUserAgent = QByteArrayLiteral("farrowind-macos");
inline const QString kPreferredZipName = QStringLiteral("farrowind");
// This prefix and kPublishedVersionPrefix open a curly quote that kNotSemantic closes. With
// version text "1.x" the joined sentence reads: This copy's version “1.x” is not a semantic
// version.
inline const QString kLocalVersionPrefix = QStringLiteral("This copy's version \u201c");
inline const QString kPublishedVersionPrefix = QStringLiteral("The published version \u201c");
inline const QString kNotSemantic = QStringLiteral("\u201d is not a semantic version.");
inline const QString kUpdateServer = QStringLiteral("the update server");
inline const QString kUpdateOffline =
    QStringLiteral("The update link is not reachable. This Mac appears to be offline.");
inline const QString kUpdateUnreachable = QStringLiteral("The update link is not reachable. ");
// The host suffixes begin with a space and need a name before them. kUpdateServer fits there where
// no host name is at hand: "the update server did not answer."
inline const QString kHostNotFoundSuffix = QStringLiteral(" could not be found.");
inline const QString kHostSilentSuffix = QStringLiteral(" did not answer.");
inline const QString kUpdateUntrusted = QStringLiteral("The update link could not be trusted. ");
inline const QString kCertificateSuffix = QStringLiteral(" failed its certificate check.");
inline const QString kCouldNotCheck = QStringLiteral("Could not check for an update. ");
inline const QString kUpdateRefused = QStringLiteral("GitHub refused the update check (HTTP 403).");
inline const QString kUpdateNotFound = QStringLiteral("The update link is not reachable (HTTP 404).");
// Goes between two other pieces, as the spaces at both ends show: a message such as
// kUpdateNotFound before it, what was asked after it. GitHub answers 404 for a private repository
// the caller may not see.
inline const QString kUpdatePrivateRepository = QStringLiteral(
    " GitHub hides releases of a private repository, so this check fails until the repository "
    "is public. Asked ");
inline const QString kUpdateFeedAnswered = QStringLiteral("The update feed answered HTTP ");
inline const QString kUpdateNotRelease =
    QStringLiteral("The update feed was not a release description.");
inline const QString kUpdateNoVersion = QStringLiteral("The update feed did not include a version.");
inline const QString kZipNotOpened = QStringLiteral("The zip could not be opened. ");
inline const QString kSignatureCheckFailed =
    QStringLiteral("The download failed its code signature check. ");
inline const QString kDownloadUnsigned =
    QStringLiteral("The download is not signed with a Developer ID.");
// An ad-hoc signed build carries no Team ID, so there is nothing to hold the download's team
// against. In kOtherTeam both teams are known.
inline const QString kNoTeamHere =
    QStringLiteral("This copy has no Team ID, so the download cannot be compared with it.");
// %1: the download's team; %2: this copy's team.
inline const QString kOtherTeam =
    QStringLiteral("The download is signed by team %1, not this app's team %2.");
inline const QString kDownloadIsPrefix = QStringLiteral("The download is ");
inline const QString kDifferentApp = QStringLiteral("a different app");
inline const QString kNotPrefix = QStringLiteral(", not ");
// Notarization is a check of its own: a download can carry a valid Developer ID signature and
// still have no accepted ticket.
inline const QString kNotNotarized =
    QStringLiteral("Apple has not accepted the notarization ticket for this download. ");
inline const QString kUpToDate = QStringLiteral("The launcher is up to date.");
inline const QString kThisCopyIs = QStringLiteral("This copy is %1.");
// QString::arg fills the lowest marker first, so the order of chained calls matters: this copy,
// then the release. 1.3.0 and 1.2.0 give "This copy is 1.3.0. The published release is 1.2.0."
inline const QString kThisCopyIsAhead =
    QStringLiteral("This copy is %1. The published release is %2.");
inline const QString kCouldNotCheckTitle = QStringLiteral("Could not check for an update.");
inline const QString kReleaseAvailable = QStringLiteral("Launcher %1 is available.");
inline const QString kNoReleaseNotes = QStringLiteral("No release notes were published.");
inline const QString kDownloadUpdate = QStringLiteral("Download Update");
inline const QString kCannotInstall = QStringLiteral("The update cannot be installed.");
// %1: the launcher's folder name.
inline const QString kTranslocated = QStringLiteral(
    "macOS is running this copy from a locked download location, so it cannot be replaced. Move "
    "%1 to a folder you choose, such as Applications, open that copy, and check for updates "
    "again.");
// Replacing an app means renaming or removing an entry of its parent folder, so the write
// permission that counts is the folder's, not the app's.
inline const QString kFolderNotWritable = QStringLiteral(
    "The folder that contains this launcher is not writable, so the update cannot replace it.");
inline const QString kNoTempFolder = QStringLiteral("Could not create a temporary folder. ");
inline const QString kNotCreated = QStringLiteral(" could not be created.");
inline const QString kNotReleaseZip = QStringLiteral("The download link is not a GitHub release zip.");
inline const QString kDownloadNotFinished = QStringLiteral("The download did not finish. ");
inline const QString kDownloadHttpFailed = QStringLiteral("The download failed (HTTP %1).");
// %1: the downloaded file's size, %2: the size the release feed gave.
inline const QString kDownloadSizeDiffers =
    QStringLiteral("The download is %1 bytes, not the %2 bytes the release lists.");
inline const QString kUnzipping = QStringLiteral("Unzipping %1\u2026");
inline const QString kCheckingSignature = QStringLiteral("Checking the signature\u2026");
inline const QString kNoLauncherInZip = QStringLiteral("The zip did not contain the launcher.");
inline const QString kSeveralLaunchers = QStringLiteral("The zip contained more than one %1 app.");
inline const QString kInstallerNotStarted = QStringLiteral("The installer did not start.");
// The promise that nothing changed holds only before the running copy has been touched, so this
// text does not suit a later failure. The reason follows the final space.
inline const QString kCouldNotStartInstaller =
    QStringLiteral("Could not start the installer. This copy was not changed. ");
inline const QString kUpdateWindowTitle = QStringLiteral("Update Tobin Varrow Collection");
inline const QString kDownloadingHeader = QStringLiteral("Downloading %1");
inline const QString kCheckingHeader = QStringLiteral("Checking %1");
inline const QString kReadyHeader = QStringLiteral("%1 is ready");
inline const QString kUpdateFailedHeader = QStringLiteral("Update failed");
inline const QString kUpdateHeader = QStringLiteral("Update");
inline const QString kUpdatePassed = QStringLiteral("The new launcher passed its checks.");
inline const QString kCheckingForUpdate = QStringLiteral("Checking for an update\u2026");
inline const QString kUpdateAndRelaunch = QStringLiteral("Update & Relaunch");
inline const QString kCancel = QStringLiteral("Cancel");
inline const QString kVersionPrefix = QStringLiteral("Version ");
inline const QString kNoZipSuffix = QStringLiteral(" has no .zip download.");
inline const QString kZipLinkPrefix = QStringLiteral("The download link for ");
inline const QString kZipLinkRefusedSuffix =
    QStringLiteral(" is not a release zip this app can use.");

// Files and keys.
inline const QString kSettingsFile = QStringLiteral("launcher.json");
// A fixed name, so a second unreadable file would meet the first; QFile::rename does not overwrite
// an existing target. kSettingsSetAside spells "launcher.json" out by hand and does not follow a
// change of kSettingsFile.
inline const QString kSettingsSetAsideFile = QStringLiteral("launcher.json.invalid");
inline const QString kBootLog = QStringLiteral("native-boot.log");
inline const QString kSavesFolder = QStringLiteral("user");
inline const QString kDefaultSupportFolder = QStringLiteral("TobinVarrowCollection");
inline const QString kSupportFolderKey = QStringLiteral("TVRCSupportFolder");
inline const QString kVersionKey = QStringLiteral("CFBundleShortVersionString");
// SemanticVersion::parse reads a missing number as 0, so this counts as 1.0.0.
inline const QString kDefaultAppVersion = QStringLiteral("1.0");
// A macOS bookmark can still find a folder that was moved or renamed; a path cannot. Changing a
// key's text leaves values stored under the old one unread.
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
// The file name appears again as kProbeName, so a rename has to touch both.
inline const QString kNativeProbe = QStringLiteral("quarn_pc/out/quarn-probe");
inline const QString kPortVersionFile = QStringLiteral("native/PORT_VERSION");
// Any non-empty value stops Python from writing .pyc files. Files added inside a signed app bundle
// would break its signature.
inline const QString kEnvNoBytecode = QStringLiteral("PYTHONDONTWRITEBYTECODE");
inline const QString kEnvSupportDir = QStringLiteral("FARROWIND_SUPPORT_DIR");
inline const QString kEnvNative = QStringLiteral("FARROWIND_NATIVE");

// Log filter.
inline const QStringList kImportantWords = {
    QStringLiteral("cannot"),    QStringLiteral("failed"), QStringLiteral("not found"),
    QStringLiteral("error"),     QStringLiteral("exception"), QStringLiteral("assert"),
    QStringLiteral("fatal"),
};
// The colon, or the space after "status", is part of the match: "game:" fits "game: ready" but not
// "gamepad: ready".
inline const QStringList kNormalPrefixes = {
    QStringLiteral("engine:"), QStringLiteral("game:"),    QStringLiteral("update:"),
    QStringLiteral("log:"),    QStringLiteral("patched:"), QStringLiteral("status "),
};
// The same two phrases as kPlayingWords, in lowercase. These fit a line lowered before a
// case-sensitive search, the others a line as it was written.
inline const QStringList kNormalWords = {QStringLiteral("starting"), QStringLiteral("guest image")};
inline const QStringList kPlayingWords = {QStringLiteral("Starting"), QStringLiteral("Guest image")};
inline const QString kRepeating = QStringLiteral(" (repeating)");

// The engine's window among the running applications.
inline const QString kProbeName = QStringLiteral("quarn-probe");
// Lowercase, while the program in kNativeEngine is named "Farrowind", so a comparison has to
// ignore case or lower the name first.
inline const QString kEngineName = QStringLiteral("farrowind");
// This is the last part of kBundleIdentifier, so a contains test on that identifier finds it. The
// two have to change together.
inline const QString kLauncherIdentifier = QStringLiteral("tobinvarrowcollection");

} // namespace Launcher::Texts

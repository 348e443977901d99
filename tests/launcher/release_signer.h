// Keys and signed launcher bundles for the self-update tests, made with
// openssl and the project's signing command (tvrc-sign).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Launcher::Testing {

// The whole file; empty when it cannot be read.
QByteArray readFile(const QString& path);

// Sets an environment variable for its lifetime, then puts the old state back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QByteArray& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray saved_;
};

class ReleaseSigner {
public:
    // Makes the authority's and two teams' keys in `folder`, and certifies
    // "TEAM123" and "OTHER99" by the authority.
    explicit ReleaseSigner(const QString& folder);
    // One signer for the whole test process, its keys in a temporary folder
    // of their own: tests that only sign with the keys share them rather than
    // make them again.
    static const ReleaseSigner& shared();

    // The folder with the keys ("<team>.pem", "authority.pem") and the
    // teams' certificates ("cert-<team>").
    const QString& folder() const { return folder_; }

    bool ready() const { return ready_; }
    QByteArray authorityKey() const { return authorityPublic_; }

    // A launcher bundle with an executable, its information file and data.
    static bool makeBundle(const QString& bundle, const QByteArray& version = "2.0.0",
                           const QString& identifier = {});
    // Signs with a team ("TEAM123", "OTHER99" or "ROGUE00", the last
    // certified by its own key) and, when asked, notarizes.
    bool sign(const QString& bundle, const QString& team = QStringLiteral("TEAM123"),
              const QString& identifier = {}, bool notarize = true) const;

    static bool run(const QString& program, const QStringList& arguments);

private:
    QString folder_;
    QByteArray authorityPublic_;
    bool ready_ = false;
};

} // namespace Launcher::Testing

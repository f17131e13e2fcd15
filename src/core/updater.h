#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "manifest.h"
#include "paths.h"
#include "result.h"

// Whether a newer build of the tool exists, and the hand-over to it.
namespace vek::updater {

struct Decision {
  bool should_offer = false;
  QString version;
  QString url;
  QStringList changelog;
  std::optional<QString> sha256;  // the installer's published digest, when the manifest gives one
  // Fails when the manifest could not be read (no address, no network, an error status, no
  // entry for this build), saying why: nothing is known, which is not being up to date.
  Status checked = {};
};

inline const QStringList SILENT_SWITCHES{QStringLiteral("/VERYSILENT"),
                                         QStringLiteral("/FORCECLOSEAPPLICATIONS"),
                                         QStringLiteral("/NORESTART")};
inline const QString INSTALLER_FILENAME = QStringLiteral("Vek_Provisioning_Tool_Update.exe");

Decision decide(const std::optional<manifest::ReleaseEntry>& entry, const QString& local_version);

// The offer box shows at most this many release notes, each cut to this many characters, so
// that the question below them stays on the screen.
inline constexpr int PROMPT_MAX_ITEMS = 15;
inline constexpr int PROMPT_MAX_ITEM_CHARS = 300;
QString prompt_text(const Decision& decision);

// Reads the tool manifest and decides, waiting for the network: run it as a job. A manifest that
// cannot be read gives no offer and a failed `checked`. Ends as soon as `stop` says so.
Decision check(const StopFlag& stop = {});

using LogFn = std::function<void(const QString& message, const QString& kind)>;

// Carries out an accepted offer: the download page outside Windows; on Windows the checked
// installer is started and the process ends.
void apply(const Decision& decision, const LogFn& log);

// The certificate that signed a file.
struct Signer {
  QString common_name;  // the subject's CN
  QString thumbprint;   // SHA-256 of the certificate, 64 hex digits in lower case
};

// Whether `signer` is the publisher named by `expected`: a SHA-256 thumbprint (hex, any case,
// spaces and colons allowed, as certificate viewers print it) or else the exact subject common
// name. An empty `expected` matches nothing.
bool publisher_matches(const QString& expected, const Signer& signer);

// Words for a WinVerifyTrust status, so that the log says what went wrong rather than a code.
QString trust_status_text(quint32 status);

// What apply needs from the operating system; replaced in tests.
struct Platform {
  paths::Os os = paths::current_os();
  std::function<bool(const QString& url)> open_url;
  std::function<bool(const QString& program, const QStringList& args)> start_detached;
  std::function<void(int status)> exit_process;
  // The signer of a file with a valid signature, else why the signature is not accepted.
  std::function<Result<Signer>(const QString& path)> verify_signature;
  // Who must have signed an installer (see publisher_matches); the build's configured value.
  QString publisher;
};

Platform& platform();

// Authenticode check of a downloaded installer (Windows); elsewhere it refuses.
Result<Signer> verify_authenticode(const QString& path);

}  // namespace vek::updater

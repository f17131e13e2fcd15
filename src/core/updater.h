#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "manifest.h"
#include "paths.h"

// Whether a newer build of the tool exists, and the hand-over to it.
namespace vek::updater {

struct Decision {
  bool should_offer = false;
  QString version;
  QString url;
  QStringList changelog;
  std::optional<QString> sha256;  // the installer's published digest, when the manifest gives one
};

inline const QStringList SILENT_SWITCHES{QStringLiteral("/VERYSILENT"),
                                         QStringLiteral("/FORCECLOSEAPPLICATIONS"),
                                         QStringLiteral("/NORESTART")};
inline const QString INSTALLER_FILENAME = QStringLiteral("Vek_Provisioning_Tool_Update.exe");

Decision decide(const std::optional<manifest::ReleaseEntry>& entry, const QString& local_version);
QString prompt_text(const Decision& decision);

// Starts one check on its own worker and returns at once. `on_result` runs on that worker:
// always when quiet is false, only for an offer when quiet is true.
void check(std::function<void(const Decision&)> on_result, bool quiet = true);

using LogFn = std::function<void(const QString& message, const QString& kind)>;

// Carries out an accepted offer: the download page outside Windows; on Windows the checked
// installer is started and the process ends.
void apply(const Decision& decision, const LogFn& log);

// What apply needs from the operating system; replaced in tests.
struct Platform {
  paths::Os os = paths::current_os();
  std::function<bool(const QString& url)> open_url;
  std::function<bool(const QString& program, const QStringList& args)> start_detached;
  std::function<void(int status)> exit_process;
  // Empty text when the file carries a valid signature, else why not.
  std::function<QString(const QString& path)> verify_signature;
};

Platform& platform();

// Authenticode check of a downloaded installer (Windows); elsewhere it refuses.
QString verify_authenticode(const QString& path);

}  // namespace vek::updater

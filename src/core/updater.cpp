#include "updater.h"

#include <QFile>
#include <QProcess>
#include <cstdio>
#include <cstdlib>

#include "config.h"
#include "digest.h"
#include "downloads.h"
#include "worker.h"

#ifdef Q_OS_WIN
// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on
#endif

namespace vek::updater {

Decision decide(const std::optional<manifest::ReleaseEntry>& entry, const QString& local_version) {
  if (!entry || !manifest::is_newer(entry->version, local_version)) return {};
  return {true, entry->version, entry->url, entry->changelog, entry->sha256};
}

QString prompt_text(const Decision& decision) {
  QStringList lines{QStringLiteral("Version %1 is available.").arg(decision.version)};
  if (!decision.changelog.isEmpty()) {
    lines << QString();
    for (const QString& item : decision.changelog) lines << QStringLiteral("  - ") + item;
  }
  lines << QString() << QStringLiteral("Install it now? The tool will close and reopen.");
  return lines.join(QLatin1Char('\n'));
}

void check(std::function<void(const Decision&)> on_result, bool quiet) {
  const QString url = config::TOOL_MANIFEST_URL();
  const QString slug = config::tool_slug();
  start_worker([on_result = std::move(on_result), quiet, url, slug] {
    std::optional<manifest::ReleaseEntry> entry;
    if (!url.isEmpty()) entry = manifest::fetch_entry(url, slug);
    const Decision decision = decide(entry, config::VERSION);
    if (decision.should_offer || !quiet) on_result(decision);
  });
}

namespace {

// Why the downloaded installer must not run, or an empty text when it may.
QString verification_failure(const Decision& decision, const QString& path) {
  const QString signature = platform().verify_signature
                                ? platform().verify_signature(path)
                                : QStringLiteral("no signature check is available");
  if (!signature.isEmpty()) return signature;
  if (decision.sha256) {
    const Result<QString> actual = digest::sha256_file(path);
    if (!actual) return QStringLiteral("the file could not be read");
    if (*actual != decision.sha256->trimmed().toLower())
      return QStringLiteral("its sha256 does not match the release manifest");
  }
  return {};
}

}  // namespace

void apply(const Decision& decision, const LogFn& log) {
  Platform& os = platform();
  if (os.os != paths::Os::Windows) {
    if (os.open_url) os.open_url(config::DOWNLOAD_PAGE_URL());
    return;
  }
  const QString dir = paths::user_data_root();
  const auto path = downloads::download_file(
      decision.url, dir, INSTALLER_FILENAME,
      [&log](double, const QString& message) { log(message, QStringLiteral("dim")); });
  if (!path) {
    log(QStringLiteral("Could not download the update."), QStringLiteral("error"));
    return;
  }
  if (const QString why = verification_failure(decision, *path); !why.isEmpty()) {
    // Drop the file and its ETag so that a later attempt fetches it afresh.
    QFile::remove(*path);
    QFile::remove(*path + QStringLiteral(".etag"));
    log(QStringLiteral("The update could not be verified, so it was not started: %1.").arg(why),
        QStringLiteral("error"));
    return;
  }
  if (!os.start_detached || !os.start_detached(*path, SILENT_SWITCHES)) {
    log(QStringLiteral("Could not start the update installer."), QStringLiteral("error"));
    return;
  }
  if (os.exit_process) os.exit_process(0);
}

QString verify_authenticode(const QString& path) {
#ifdef Q_OS_WIN
  const std::wstring file = path.toStdWString();
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof(file_info);
  file_info.pcwszFilePath = file.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = WinVerifyTrust(nullptr, &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(nullptr, &action, &data);
  if (status == ERROR_SUCCESS) return {};
  return QStringLiteral("its signature is not valid (0x%1)")
      .arg(static_cast<quint32>(status), 8, 16, QLatin1Char('0'));
#else
  Q_UNUSED(path);
  return QStringLiteral("installers can only be checked on Windows");
#endif
}

Platform& platform() {
  static Platform p{
      paths::current_os(),
      {},  // opening a web page needs the GUI layer, which installs it at start-up
      [](const QString& program, const QStringList& args) {
        return QProcess::startDetached(program, args);
      },
      [](int status) {
        std::fflush(nullptr);
        std::_Exit(status);
      },
      &verify_authenticode,
  };
  return p;
}

}  // namespace vek::updater

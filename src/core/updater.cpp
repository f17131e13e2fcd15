/*
 * Decides whether a newer release of the tool exists, words the question put to the technician,
 * and on Windows fetches, verifies and starts the installer. check() turns the manifest entry into
 * a Decision through decide(); prompt_text() and apply() both take that Decision, so what is
 * offered and what is installed come from the same entry. apply() starts nothing until the
 * signature, the publisher and, when the manifest gives one, the sha256 have all passed. Whatever
 * touches the system goes through the single mutable Platform that platform() hands out, whose
 * functions are tested for being set before they are called.
 */
#include "updater.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "config.h"
#include "digest.h"
#include "downloads.h"

#ifdef Q_OS_WIN
// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on
#endif

namespace vek::updater {

// A missing entry and a version that is not newer both give the default Decision; the entry is
// tested first because the version is read through it.
Decision decide(const std::optional<manifest::ReleaseEntry>& entry, const QString& local_version) {
  if (!entry || !manifest::is_newer(entry->version, local_version)) return {};
  return {true, entry->version, entry->url, entry->changelog, entry->sha256};
}

QString prompt_text(const Decision& decision) {
  QStringList lines{QStringLiteral("Version %1 is available.").arg(decision.version)};
  if (!decision.changelog.isEmpty()) {
    lines << QString();
    const qsizetype shown = std::min<qsizetype>(decision.changelog.size(), PROMPT_MAX_ITEMS);
    for (qsizetype i = 0; i < shown; ++i) {
      QString item = decision.changelog[i];
      // Sizes count UTF-16 units, so a character outside the basic plane takes two. When the last
      // unit kept would be the first half of such a pair, the cut moves back by one and the whole
      // character is dropped.
      if (item.size() > PROMPT_MAX_ITEM_CHARS) {
        qsizetype cut = PROMPT_MAX_ITEM_CHARS;
        if (item[cut - 1].isHighSurrogate()) --cut;  // never half a character
        item = item.left(cut) + QStringLiteral("...");
      }
      lines << QStringLiteral("  - ") + item;
    }
    // With 3 items over the limit, the closing line reads "... and 3 more".
    if (decision.changelog.size() > shown)
      lines << QStringLiteral("  - ... and %1 more").arg(decision.changelog.size() - shown);
  }
  lines << QString() << QStringLiteral("Install it now? The tool will close and reopen.");
  return lines.join(QLatin1Char('\n'));
}

Decision check(const StopFlag& stop) {
  const QString url = config::tool_manifest_url();
  const Result<manifest::ReleaseEntry> entry =
      url.isEmpty() ? fail(QStringLiteral("This build names no release manifest for the tool."))
                    : manifest::fetch_entry(url, config::tool_slug(), stop);
  Decision decision = decide(entry ? std::optional(*entry) : std::nullopt, config::VERSION);
  // A failed fetch offers no update, just as an up-to-date tool does; only the failure kept here
  // tells the two apart.
  if (!entry) decision.checked = entry.failure();
  return decision;
}

namespace {

// Why the downloaded installer must not run, or an empty text when it may.
QString verification_failure(const Decision& decision, const QString& path) {
  const Platform& os = platform();
  if (!os.verify_signature) return QStringLiteral("no signature check is available");
  const Result<Signer> signer = os.verify_signature(path);
  if (!signer) return signer.error();
  // A valid signature only shows that some trusted signer made the file; this ties it to the
  // expected one.
  if (!publisher_matches(os.publisher, *signer))
    return QStringLiteral("it is signed by \"%1\", not by the expected publisher")
        .arg(signer->common_name);
  // The hash is a further condition, never a substitute for the signature. The manifest's value is
  // trimmed and lowercased, so capitals or stray blanks there do not cause a mismatch.
  if (decision.sha256) {
    const Result<QString> actual = digest::sha256_file(path);
    if (!actual) return QStringLiteral("the file could not be read");
    if (*actual != decision.sha256->trimmed().toLower())
      return QStringLiteral("its sha256 does not match the release manifest");
  }
  return {};
}

// A thumbprint as certificate viewers print it, reduced to bare hex; empty when it is not one.
QString thumbprint_form(const QString& text) {
  QString hex;
  for (const QChar c : text) {
    // Windows' certificate dialog copies an invisible direction mark in front of the value.
    if (c.isSpace() || c == QLatin1Char(':') || c == QChar(0x200E) || c == QChar(0x200F)) continue;
    const bool hex_digit = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                           (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'));
    // One character that is neither hex nor a separator makes the whole text a publisher name.
    if (!hex_digit) return {};
    hex += c.toLower();
  }
  // A SHA-256 has 32 bytes, hence 64 digits: "AB:CD:..." with 32 pairs becomes "abcd...". A
  // 40-digit SHA-1 thumbprint gives an empty text and is then compared as a name.
  return hex.size() == 64 ? hex : QString();
}

}  // namespace

bool publisher_matches(const QString& expected, const Signer& signer) {
  const QString wanted = expected.trimmed();
  if (wanted.isEmpty()) return false;
  const QString thumbprint = thumbprint_form(wanted);
  // Once the expected text reads as a thumbprint, it alone decides; the common name is not tried
  // as a fallback.
  if (!thumbprint.isEmpty()) return thumbprint == signer.thumbprint.toLower();
  // The name must match exactly, case included, and a certificate without a common name never
  // matches.
  return !signer.common_name.isEmpty() && wanted == signer.common_name;
}

// Each text is a clause without a full stop, because apply() sets it after a colon in its own
// sentence.
QString trust_status_text(quint32 status) {
  switch (status) {
    case 0x800B0100u:  // TRUST_E_NOSIGNATURE
      return QStringLiteral("it is not signed");
    case 0x80096010u:  // TRUST_E_BAD_DIGEST
      return QStringLiteral("it was changed after it was signed");
    case 0x800B0101u:  // CERT_E_EXPIRED
      return QStringLiteral("its signing certificate has expired");
    case 0x800B010Cu:  // CERT_E_REVOKED
      return QStringLiteral("its signing certificate has been revoked");
    case 0x800B0109u:  // CERT_E_UNTRUSTEDROOT
      return QStringLiteral("its certificate is not issued by an authority this computer trusts");
    case 0x800B010Au:  // CERT_E_CHAINING
      return QStringLiteral("its certificate chain could not be completed");
    case 0x800B0111u:  // TRUST_E_EXPLICIT_DISTRUST
      return QStringLiteral("its signer is marked as not trusted on this computer");
    case 0x800B0110u:  // CERT_E_WRONG_USAGE
      return QStringLiteral("its certificate is not meant for signing programs");
    case 0x800B010Eu:  // CERT_E_REVOCATION_FAILURE
    case 0x80092013u:  // CRYPT_E_REVOCATION_OFFLINE
    case 0x80092012u:  // CRYPT_E_NO_REVOCATION_CHECK
      return QStringLiteral(
          "whether its certificate was revoked could not be checked; this computer seems to be "
          "offline");
    default:
      // Padded to eight hex digits, so a status of 0x57 is shown as 0x00000057.
      return QStringLiteral("its signature is not valid (0x%1)")
          .arg(status, 8, 16, QLatin1Char('0'));
  }
}

void apply(const Decision& decision, const LogFn& log) {
  Platform& os = platform();
  if (os.os != paths::Os::Windows) {
    if (os.open_url) os.open_url(config::download_page_url());
    return;
  }
  if (os.publisher.trimmed().isEmpty()) {
    // Without a pinned publisher any signed program would pass, so nothing is fetched or run.
    log(QStringLiteral("This build has no update publisher configured, so it cannot install "
                       "updates; get the new version from the download page."),
        QStringLiteral("error"));
    return;
  }
  const QString dir = paths::user_data_root();
  const auto path = downloads::download_file(
      decision.url, dir, INSTALLER_FILENAME,
      [&log](double, const QString& message) { log(message, QStringLiteral("dim")); });
  if (!path) {
    log(QStringLiteral("Could not download the update."), QStringLiteral("error"));
    log(QStringLiteral("  ") + path.error(), QStringLiteral("dim"));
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

Result<Signer> verify_authenticode(const QString& path) {
#ifdef Q_OS_WIN
  // Must live until the closing WinVerifyTrust call: file_info points into this string, and data
  // points to file_info.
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
  // Keeps the verification state open after the call, so the signer can be read from it below; it
  // has to be released by the closing call.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = WinVerifyTrust(nullptr, &action, &data);
  Result<Signer> result = fail(trust_status_text(static_cast<quint32>(status)));
  if (status == ERROR_SUCCESS) {
    // The leaf certificate of the first signer is the publisher's own.
    result = fail(QStringLiteral("its signer could not be read"));
    // The provider, signer and certificate pointers all belong to the open state, so what is
    // needed is copied into a Signer before the state is closed.
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer =
        provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (cert && cert->pCert) {
      PCCERT_CONTEXT context = cert->pCert;
      wchar_t name[512] = {};
      CertGetNameStringW(context, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME),
                         name, DWORD(std::size(name)));
      // The hash covers the encoded certificate, not the installer; its 64 lowercase hex digits
      // are the form publisher_matches() compares.
      const QByteArray encoded(reinterpret_cast<const char*>(context->pbCertEncoded),
                               qsizetype(context->cbCertEncoded));
      result = Signer{QString::fromWCharArray(name),
                      QString::fromLatin1(
                          QCryptographicHash::hash(encoded, QCryptographicHash::Sha256).toHex())};
    }
  }
  // Reached on success and failure alike, since a refused file also leaves state to release. An
  // early return above would leak it.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(nullptr, &action, &data);
  return result;
#else
  Q_UNUSED(path);
  return fail(QStringLiteral("installers can only be checked on Windows"));
#endif
}

Platform& platform() {
  static Platform p{
      paths::current_os(),
      {},  // opening a web page needs the GUI layer, which installs it at start-up
      [](const QString& program, const QStringList& args) {
        // Detached because the installer has to outlive the tool, which exits right after starting
        // it.
        return QProcess::startDetached(program, args);
      },
      [](int status) {
        // _Exit runs no destructors or exit handlers and need not flush C streams, so buffered
        // output is written out first.
        std::fflush(nullptr);
        std::_Exit(status);
      },
      &verify_authenticode,
      config::update_publisher(),
  };
  return p;
}

}  // namespace vek::updater

#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <optional>

#include "result.h"
#include "stop.h"

// Release manifests: one JSON object per document, one entry per slug.
namespace vek::manifest {

// Seconds; bounds the connection and each wait for data of the manifest request.
inline constexpr int TIMEOUT = 15;

// One usable manifest entry; nothing changes it after it is made.
struct ReleaseEntry {
  QString url;      // never empty, trimmed
  QString version;  // never empty, trimmed
  std::optional<qint64> size_bytes;
  std::optional<QString> updated_at;
  QStringList changelog;
  // Optional digest of the download, 64 hex digits in lower case; a malformed one is absent.
  std::optional<QString> sha256 = std::nullopt;
};

// The entry stored under `slug` (exact key) in the manifest at `manifest_url`, or why there is
// none: "Could not read the release manifest {url}: {cause}." with the cause as its detail (the
// network's words, the server's status, a document that is not a JSON object, no usable entry
// for the slug); a stop fails as stopped. Logs nothing.
Result<ReleaseEntry> fetch_entry(const QString& manifest_url, const QString& slug,
                                 const StopFlag& stop = {});

// One decoded entry, or nothing when a required field is unusable.
std::optional<ReleaseEntry> parse_entry(const QJsonValue& raw);

// True only when `remote` is a strictly higher version than `local`; false when either
// cannot be read.
bool is_newer(const QString& remote, const QString& local);

// The version's pieces as digit strings without leading zeros ("0" for zero), or nothing when
// it cannot be read. Pieces have no size limit, so they are kept as text.
std::optional<QStringList> _version_tuple(const QString& version);

// The sizeBytes rule: a finite number cut toward zero; booleans, strings, null, missing and
// non-finite values (and numbers beyond 64 bits) give nothing.
std::optional<qint64> optional_int(const QJsonValue& value);

}  // namespace vek::manifest

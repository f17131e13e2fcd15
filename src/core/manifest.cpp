/*
 * Downloads a JSON release manifest, turns one of its entries into a typed record, and decides
 * which of two dotted version strings is higher. fetch_entry checks the request, the server's
 * status and the document's shape in that order, then passes the value stored under the slug to
 * parse_entry; the first check that fails becomes the error's cause. parse_entry rejects an entry
 * only over its address or version, while unusable optional fields are left out. Version
 * comparison takes plain strings and needs no fetch.
 */
#include "manifest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>
#include <cmath>

#include "digest.h"
#include "http.h"

namespace vek::manifest {

namespace {

bool blank(const QString& text) {
  return text.trimmed().isEmpty();
}

// Orders two digit strings without leading zeros as whole numbers.
int compare_digits(const QString& a, const QString& b) {
  // With no leading zeros the longer string is the larger number, so "10" beats "9" by length
  // alone. At equal lengths text order is numeric order. Unstripped input would break this: "010"
  // would beat "99".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

}  // namespace

Result<ReleaseEntry> fetch_entry(const QString& manifest_url, const QString& slug,
                                 const StopFlag& stop) {
  const auto unreadable = [&](const QString& cause) {
    // One pass: an address may hold "%2" of its own.
    return fail(
        QStringLiteral("Could not read the release manifest %1: %2.").arg(manifest_url, cause),
        cause);
  };
  // Caches between us and the blob store must not hand out an old manifest.
  const Result<http::Response> reply =
      http::get(manifest_url, {{"Cache-Control", "no-cache"}}, TIMEOUT, stop);
  if (!reply) {
    Error why = unreadable(reply.error());
    // unreadable() builds a new error, so the stop mark must be copied over, or a stop would look
    // like a network failure.
    why.stopped = reply.stopped();
    return why;
  }
  if (reply->status >= 400)
    return unreadable(QStringLiteral("the server answered with status %1").arg(reply->status));
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(reply->body, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject())
    return unreadable(QStringLiteral("it is not a JSON object"));
  const QJsonObject root = doc.object();
  const auto it = root.constFind(slug);
  if (it == root.constEnd())
    return unreadable(QStringLiteral("it has no entry for \"%1\"").arg(slug));
  std::optional<ReleaseEntry> entry = parse_entry(it.value());
  if (!entry)
    return unreadable(
        QStringLiteral("its entry for \"%1\" has no usable address or version").arg(slug));
  return *std::move(entry);
}

std::optional<ReleaseEntry> parse_entry(const QJsonValue& raw) {
  if (!raw.isObject()) return std::nullopt;
  const QJsonObject obj = raw.toObject();
  const QJsonValue url = obj.value(QLatin1String("url"));
  // Text of spaces alone counts as missing, because trimming it below would leave an empty
  // address.
  if (!url.isString() || blank(url.toString())) return std::nullopt;
  const QJsonValue version = obj.value(QLatin1String("version"));
  if (!version.isString() || blank(version.toString())) return std::nullopt;

  QStringList changelog;
  const QJsonValue notes = obj.value(QLatin1String("changelog"));
  if (notes.isArray()) {
    for (const QJsonValue& item : notes.toArray()) {
      if (item.isString()) changelog.append(item.toString());
    }
  }

  std::optional<QString> updated_at;
  const QJsonValue updated = obj.value(QLatin1String("updatedAt"));
  if (updated.isString() && !blank(updated.toString())) updated_at = updated.toString();

  std::optional<QString> sha256;
  const QJsonValue published = obj.value(QLatin1String("sha256"));
  if (published.isString()) sha256 = digest::sha256_hex(published.toString());

  return ReleaseEntry{url.toString().trimmed(),
                      version.toString().trimmed(),
                      optional_int(obj.value(QLatin1String("sizeBytes"))),
                      updated_at,
                      changelog,
                      sha256};
}

std::optional<QStringList> _version_tuple(const QString& version) {
  // Empty pieces are kept by the split, so "1..2", "1." and an empty version are refused in the
  // loop instead of being read as shorter versions.
  const QStringList pieces = version.trimmed().split(QLatin1Char('.'));
  QStringList out;
  out.reserve(pieces.size());
  for (const QString& piece : pieces) {
    if (piece.isEmpty()) return std::nullopt;
    for (const QChar c : piece) {
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    }
    // Stops before the last digit, so "007" becomes "7" and "000" becomes "0", never an empty
    // piece.
    qsizetype first = 0;
    while (first < piece.size() - 1 && piece[first] == QLatin1Char('0')) ++first;
    out.append(piece.mid(first));
  }
  return out;
}

bool is_newer(const QString& remote, const QString& local) {
  const auto a = _version_tuple(remote);
  const auto b = _version_tuple(local);
  if (!a || !b) return false;
  const qsizetype n = std::max(a->size(), b->size());
  const QString zero = QStringLiteral("0");
  // Missing pieces count as zero, so "1.2" and "1.2.0" are equal and neither is newer. The first
  // differing piece decides.
  for (qsizetype i = 0; i < n; ++i) {
    const int c = compare_digits(a->value(i, zero), b->value(i, zero));
    if (c != 0) return c > 0;
  }
  return false;
}

std::optional<qint64> optional_int(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;  // also rules out booleans, strings, null
  const QVariant v = value.toVariant();
  // Integers are taken directly, since a double cannot hold every whole number above 2^53.
  if (v.typeId() == QMetaType::LongLong) return v.toLongLong();
  // Cuts 1536.9 to 1536. The upper bound below excludes 2^63 itself, one more than the largest
  // qint64.
  const double d = std::trunc(value.toDouble());
  // A whole number that does not fit 64 bits has no faithful value here.
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
    return std::nullopt;
  return static_cast<qint64>(d);
}

}  // namespace vek::manifest

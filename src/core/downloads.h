#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

#include "result.h"

// Downloads kept on disk beside an ETag sidecar and reused, for the address they came from,
// while the server's ETag holds.
namespace vek::downloads {

// Progress: a fraction (0.0 to 1.0 as a rule, not clamped) and a message.
using ProgressCb = std::function<void(double, const QString&)>;

inline constexpr qint64 CHUNK = 65536;  // largest piece read and written at a time
inline constexpr int TIMEOUT = 30;      // seconds, for the ETag and the download request

// "Not cached", whole KiB up to 1,000,000 bytes ("976 KB"), decimal MB above ("1.0 MB").
QString human_size(std::optional<qint64> size_bytes);

// human_size of the file at `path`, "Not cached" when no file is there.
QString local_size(const QString& path);

// The server's ETag for `url` without surrounding double quotes, or an empty text.
QString get_remote_etag(const QString& url);

// What the sidecar target_dir/filename.etag says about the file beside it: the server's ETag
// when it was downloaded and the address it was downloaded from. The text is the ETag, a line
// break and the address; the older one-line form (the ETag alone) reads as nothing, so a copy
// is only ever reused for the address it came from.
struct Sidecar {
  QString etag;
  QString url;
};
QByteArray sidecar_text(const QString& etag, const QString& url);
std::optional<Sidecar> parse_sidecar(const QByteArray& text);

// One job at a time works on an entry of the caches (a file downloaded, an app pulled into the
// library): a second one waits until the first is done with it. Held until destroyed.
class CacheTurn {
 public:
  CacheTurn() = default;
  CacheTurn(const CacheTurn&) = delete;
  CacheTurn& operator=(const CacheTurn&) = delete;
  ~CacheTurn();
  // Waits for the entry's turn; false when a stop came first.
  bool take(const QString& path, const std::function<bool()>& stop_asked);

 private:
  QString path_;
};

// Makes sure target_dir/filename holds the current body of `url`, downloading only when the
// sidecar does not name this very address with the server's current ETag, or when the copy's
// size is not the server's Content-Length (and, when given, `expected_size`): a copy cut short
// is fetched again. Returns the file's path, or why the download failed in one sentence (e.g.
// "Could not write {path}: {system message}", "Could not download {url}: {cause}.") with the
// cause alone as its detail. A failed download leaves any earlier copy as it was, minus its
// sidecar; a new body never keeps an earlier sidecar. `filename` must be a plain file name. When
// `cancelled` turns true the transfer ends, the download fails as stopped and the cached copy
// stays as it was.
Result<QString> download_file(const QString& url, const QString& target_dir,
                              const QString& filename, const ProgressCb& progress_cb = {},
                              const std::function<bool()>& cancelled = {},
                              std::optional<qint64> expected_size = std::nullopt);

}  // namespace vek::downloads

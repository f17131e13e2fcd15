#include "downloads.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryFile>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "http.h"

namespace vek::downloads {

namespace {

// Content-Length as a whole number; nothing when it is not one.
std::optional<qint64> parse_length(const QByteArray& raw) {
  const QByteArray text = raw.trimmed();
  if (text.isEmpty()) return std::nullopt;
  qint64 value = 0;
  const auto [end, ec] = std::from_chars(text.constData(), text.constData() + text.size(), value);
  if (ec != std::errc() || end != text.constData() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The name comes from outside (a firmware manifest): it must not reach outside target_dir.
bool plain_name(const QString& filename) {
  return !filename.isEmpty() && filename != QLatin1String(".") && filename != QLatin1String("..") &&
         !filename.contains(QLatin1Char('/')) && !filename.contains(QLatin1Char('\\')) &&
         !filename.contains(QChar(0));
}

// The body's temporary home in the target folder: it replaces the real file in one rename
// when complete, and is removed otherwise. Unlike QSaveFile it does not force the data to disk
// before the rename: that sync costs as much as the download itself on a fast link, and a cache
// entry lost to a power cut is fetched again.
class PartFile {
 public:
  explicit PartFile(const QString& target)
      : target_(target), temp_(target + QStringLiteral(".XXXXXX.part")) {}

  bool open() { return keep_error(temp_.open()); }
  bool is_open() const { return temp_.isOpen(); }
  qint64 write(const char* data, qint64 size) {
    const qint64 n = temp_.write(data, size);
    keep_error(n == size);
    return n;
  }

  // Moves the finished body over the real name (replacing any earlier copy at once).
  bool commit() {
    if (!keep_error(temp_.flush())) return false;
    temp_.close();
    if (!keep_error(temp_.error() == QFileDevice::NoError)) return false;
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(temp_.fileName().toStdU16String()),
                            std::filesystem::path(target_.toStdU16String()), ec);
    if (ec) {
      error_ = QString::fromLocal8Bit(ec.message());
      return false;
    }
    temp_.setAutoRemove(false);  // it is the real file now
    return true;
  }

  // The system's word for the first step that failed.
  QString error() const { return error_; }

 private:
  bool keep_error(bool ok) {
    if (!ok && error_.isEmpty()) error_ = temp_.errorString();
    return ok;
  }

  QString target_;
  QTemporaryFile temp_;  // removed with this object unless committed
  QString error_;
};

Error could_not_write(const QString& path, const QString& why) {
  return fail(QStringLiteral("Could not write %1: %2").arg(QDir::toNativeSeparators(path), why),
              why);
}

Error could_not_download(const QString& url, const QString& why) {
  // One pass: an address may hold "%2" of its own.
  return fail(QStringLiteral("Could not download %1: %2.").arg(url, why), why);
}

QString strip_quotes(QString text) {
  qsizetype start = 0;
  qsizetype end = text.size();
  while (start < end && text[start] == QLatin1Char('"')) ++start;
  while (end > start && text[end - 1] == QLatin1Char('"')) --end;
  return text.mid(start, end - start);
}

}  // namespace

QByteArray sidecar_text(const QString& etag, const QString& url) {
  return etag.toUtf8() + '\n' + url.toUtf8();
}

std::optional<Sidecar> parse_sidecar(const QByteArray& text) {
  const QString content = QString::fromUtf8(text).trimmed();
  const qsizetype brk = content.indexOf(QLatin1Char('\n'));
  // One line is the form written before the address was kept: never a hit.
  if (brk < 0) return std::nullopt;
  const QString url = content.mid(brk + 1).trimmed();
  if (url.isEmpty() || url.contains(QLatin1Char('\n'))) return std::nullopt;
  return Sidecar{content.left(brk).trimmed(), url};
}

QString human_size(std::optional<qint64> size_bytes) {
  if (!size_bytes) return QStringLiteral("Not cached");
  if (*size_bytes > 1000000) {
    // to_chars rounds the binary value exactly (1.25 gives 1.2), as fixed-point formatting does.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, double(*size_bytes) / 1000000.0,
                                   std::chars_format::fixed, 1);
    return QString::fromLatin1(buf, res.ptr - buf) + QStringLiteral(" MB");
  }
  return QString::number(*size_bytes / 1024) + QStringLiteral(" KB");
}

QString local_size(const QString& path) {
  const QFileInfo info(path);
  if (!info.isFile()) return human_size(std::nullopt);
  return human_size(info.size());
}

namespace {

// What a HEAD request says about the body a GET would bring.
struct Remote {
  QString etag;  // without surrounding quotes; empty when none
  std::optional<qint64> length;
};

Remote remote_info(const QString& url, const StopFlag& stop = {}) {
  const Result<http::Response> reply = http::head(url, TIMEOUT, stop);
  if (!reply) return {};
  Remote remote;
  const QByteArray raw = http::header(reply->headers, "etag");
  if (!raw.isNull()) remote.etag = strip_quotes(QString::fromLatin1(raw));
  remote.length = parse_length(http::header(reply->headers, "content-length"));
  return remote;
}

}  // namespace

QString get_remote_etag(const QString& url) {
  return remote_info(url).etag;
}

namespace {

// The cache entries being worked on now, by path.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  QSet<QString> busy;
};

Gate& gate() {
  static Gate g;
  return g;
}

}  // namespace

bool CacheTurn::take(const QString& path, const std::function<bool()>& stop_asked) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  while (g.busy.contains(path)) {
    if (stop_asked && stop_asked()) return false;
    g.changed.wait_for(lock, std::chrono::milliseconds(100));
  }
  g.busy.insert(path);
  path_ = path;
  return true;
}

CacheTurn::~CacheTurn() {
  if (path_.isEmpty()) return;
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.busy.remove(path_);
  }
  g.changed.notify_all();
}

Result<QString> download_file(const QString& url, const QString& target_dir,
                              const QString& filename, const ProgressCb& progress_cb,
                              const std::function<bool()>& cancelled,
                              std::optional<qint64> expected_size) {
  const auto stop_asked = [&] { return cancelled && cancelled(); };
  auto report = [&](double fraction, const QString& message) {
    if (progress_cb) progress_cb(fraction, message);
  };
  if (!plain_name(filename)) {
    report(0.0, QStringLiteral("Download failed: %1").arg(filename));
    return fail(QStringLiteral("\"%1\" is not a plain file name.").arg(filename));
  }

  QDir().mkpath(target_dir);
  const QString path = QDir(target_dir).filePath(filename);
  const QString sidecar = path + QStringLiteral(".etag");
  // Several jobs may want the same file at once (an install on each tablet plugged in): the
  // later ones wait, then find the first one's fresh copy.
  CacheTurn turn;
  if (!turn.take(path, stop_asked))
    return stopped_error(QStringLiteral("The download was stopped."));

  // A server that never answers the HEAD must not hold a stop for its whole time-out.
  const Remote remote = remote_info(url, cancelled);
  if (stop_asked()) return stopped_error(QStringLiteral("The download was stopped."));
  const QString& etag = remote.etag;
  const QFileInfo copy(path);
  // A copy cut short (a full disk, a crash mid-rename, a hand edit) keeps a sidecar that still
  // matches; only its size gives it away.
  const bool whole = copy.isFile() && remote.length == copy.size() &&
                     (!expected_size || *expected_size == copy.size());
  if (!etag.isEmpty() && whole && QFileInfo::exists(sidecar)) {
    QFile stored(sidecar);
    if (stored.open(QIODevice::ReadOnly)) {
      const std::optional<Sidecar> cached = parse_sidecar(stored.readAll());
      if (stored.error() == QFileDevice::NoError && cached && cached->etag == etag &&
          cached->url == url) {
        report(1.0, QStringLiteral("Using cached %1").arg(filename));
        return path;
      }
    }
  }

  report(0.0, QStringLiteral("Connecting to download %1...").arg(filename));

  // The body goes to a temporary file beside the real one and replaces it only when complete,
  // so a broken transfer never costs the copy that was there.
  PartFile out(path);
  QString refused;  // why the answer was not taken, before any body was written
  bool write_failed = false;
  qint64 expected = 0;
  qint64 written = 0;
  QString suffix;  // "KB / {total}KB", made once

  http::StreamHandler handler;
  handler.on_headers = [&](int status, const http::Headers& headers) {
    if (status >= 400) {
      refused = QStringLiteral("the server answered with status %1").arg(status);
      return false;
    }
    // We asked for identity; an encoded body would be stored as the file, still compressed.
    const QByteArray encoding = http::header(headers, "content-encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity") {
      refused =
          QStringLiteral("the server sent it encoded (%1)").arg(QString::fromLatin1(encoding));
      return false;
    }
    const QByteArray length = http::header(headers, "content-length");
    if (!length.isNull()) {
      const auto parsed = parse_length(length);
      if (!parsed) {
        refused = QStringLiteral("the server gave an unreadable size (%1)")
                      .arg(QString::fromLatin1(length.trimmed()));
        return false;
      }
      expected = *parsed;
    }
    suffix = QStringLiteral("KB / %1KB").arg(expected / 1024);
    if (!out.open()) {
      write_failed = true;
      return false;
    }
    return true;
  };
  handler.cancelled = stop_asked;
  handler.on_data = [&](const char* data, qint64 size) {
    if (stop_asked()) return false;
    if (out.write(data, size) != size) {
      write_failed = true;
      return false;
    }
    written += size;
    if (expected > 0 && progress_cb) {
      progress_cb(double(written) / double(expected), QStringLiteral("Downloading ") + filename +
                                                          QStringLiteral("... ") +
                                                          QString::number(written / 1024) + suffix);
    }
    return true;
  };

  const Result<http::Response> reply = http::get_stream(url, handler, TIMEOUT, CHUNK);
  // A stopped download leaves the cached copy and its sidecar exactly as they were.
  if (stop_asked()) return stopped_error(QStringLiteral("The download was stopped."));
  std::optional<Error> why;
  if (write_failed) {
    why = could_not_write(path, out.error());
  } else if (!refused.isEmpty()) {
    why = could_not_download(url, refused);
  } else if (!reply) {
    why = could_not_download(url, reply.error());
  } else if (!out.is_open()) {
    why = could_not_download(url, QStringLiteral("the server sent no file"));
  } else if (expected != 0 && written != expected) {
    why = could_not_download(url, QStringLiteral("the server sent %1 of %2 bytes")
                                      .arg(QString::number(written), QString::number(expected)));
  }
  // No moment where the new body sits beside the old sidecar, with or without a new ETag: the
  // old one speaks for another body, perhaps from another address.
  if (!why) QFile::remove(sidecar);
  if (!why && !out.commit()) why = could_not_write(path, out.error());
  if (!why && !etag.isEmpty()) {
    // Written beside and renamed over, as the body is, so a half-written sidecar never exists.
    const QByteArray text = sidecar_text(etag, url);
    PartFile tag(sidecar);
    if (!tag.open() || tag.write(text.constData(), text.size()) != text.size() || !tag.commit())
      why = could_not_write(sidecar, tag.error());
  }
  if (why) {
    QFile::remove(sidecar);
    report(0.0, QStringLiteral("Download failed: %1").arg(filename));
    return *why;
  }
  report(1.0, QStringLiteral("Download complete: %1").arg(filename));
  return path;
}

}  // namespace vek::downloads

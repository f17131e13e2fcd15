#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <memory>
#include <optional>

class QObject;
class QThread;

// A local blob store for tests: an HTTP/1.1 server on 127.0.0.1 whose answers each test
// scripts per path.
//
// It runs on its own thread, so blocking clients work from any thread, the test's main thread
// included. Every answer closes its connection ("Connection: close"). A path that has no
// script answers 404 with a small text body.
//
//   vek::test::BlobStore store;
//   store.set("/apk/release.json", BlobAnswer::json(R"({"ombrel": {...}})"));
//   store.set("/apk/app.apk", BlobAnswer::file("APKDATA", "\"v1\""));
//   download_file(store.url("/apk/app.apk"), ...);
//   EXPECT_EQ(store.gets("/apk/app.apk"), 1);
//
// Faults are fields of the answer: a wrong or missing Content-Length, a connection dropped
// after K body bytes, a stall before the headers or in the middle of the body, a redirect.
// Keep client time-outs short in stall tests with vek::http::set_timeout_override_ms.
namespace vek::test {

struct BlobAnswer {
  int status = 200;
  QByteArray body;
  // >= 0: serve a generated body of this many bytes instead of `body` (see generated()); it is
  // produced while sending, so multi-gigabyte bodies cost no memory.
  qint64 generated_size = -1;
  // Raw value of the ETag header, sent exactly as given (add the quotes yourself, or leave
  // them out to test an unquoted one); nullopt sends no ETag.
  std::optional<QByteArray> etag;

  enum class Length {
    Exact,  // the real body size
    Omit,   // no Content-Length: the body ends when the connection closes
    Raw,    // `length_raw` as it stands: a wrong number, or not a number at all
  };
  Length length = Length::Exact;
  QByteArray length_raw;

  // >= 0: close the connection after this many body bytes (GET only).
  qint64 drop_after = -1;
  // > 0: pause this long before sending the headers (stall_after < 0), or after
  // stall_after body bytes. The stall before the headers applies to HEAD too unless
  // stall_head is false.
  int stall_ms = 0;
  qint64 stall_after = -1;
  bool stall_head = true;

  // Non-empty: answer with a redirect to this address (status 302 unless `status` is a 3xx).
  QString redirect_to;
  QByteArray content_type = "application/octet-stream";
  QList<QPair<QByteArray, QByteArray>> extra_headers;

  // Shorthands.
  static BlobAnswer file(const QByteArray& body, std::optional<QByteArray> etag = std::nullopt);
  static BlobAnswer json(const QByteArray& text);
  static BlobAnswer html(const QByteArray& text, int status = 200);
  static BlobAnswer error(int status);
  static BlobAnswer redirect(const QString& to, int status = 302);
  static BlobAnswer generated(qint64 size, std::optional<QByteArray> etag = std::nullopt);
};

class BlobStore {
 public:
  // Https serves every answer over TLS with a fixed self-signed certificate for 127.0.0.1,
  // which a test must first add to its trusted roots with trust_tls_certificate().
  enum class Scheme { Http, Https };
  explicit BlobStore(Scheme scheme = Scheme::Http);
  ~BlobStore();
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  // Adds the Https store's certificate to this process's default trusted roots. Only tests
  // call it; the tool itself always trusts the system's store alone.
  static void trust_tls_certificate();

  // "http://127.0.0.1:{port}" (or https), no trailing slash.
  QString base_url() const;
  // base_url() + path (path starts with "/").
  QString url(const QString& path) const;

  // Scripts the answer for `path` (the query string is ignored when matching).
  void set(const QString& path, const BlobAnswer& answer);
  void remove(const QString& path);

  // Offline: every connection is accepted and closed at once, without an answer.
  void set_offline(bool offline);

  // Requests seen for `path` since the start or the last reset_counts().
  int heads(const QString& path) const;
  int gets(const QString& path) const;
  // The request headers of the last request for `path`, as received.
  QList<QPair<QByteArray, QByteArray>> last_request_headers(const QString& path) const;
  void reset_counts();

  // The bytes of a generated body from `offset`, `size` bytes long: byte p is p % 251.
  static QByteArray generated(qint64 offset, qint64 size);

  struct State;  // shared with the server thread

 private:
  std::shared_ptr<State> state_;
  QThread* thread_ = nullptr;
  QObject* server_ = nullptr;
  quint16 port_ = 0;
  Scheme scheme_ = Scheme::Http;
};

}  // namespace vek::test

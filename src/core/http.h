#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>

#include "result.h"
#include "stop.h"

// The one HTTP client of the tool: Qt Network used blocking on the calling thread.
//
// Every call makes its own QNetworkAccessManager and runs a local QEventLoop until the
// reply ends, so it works on a detached worker thread and on the UI thread alike. Nothing is
// shared between calls (no cookies, no cache, no connection reuse).
//
// Rules that hold for every call:
// - only https addresses are fetched; http only for loopback hosts (127.0.0.0/8, localhost,
//   ::1), so that tests and a local mirror work. Any other address fails at once.
// - redirects are followed, each target checked by the same rule, and never from https to
//   http;
// - the time-out bounds the connection and each wait for data (not the whole transfer);
// - TLS is verified against the system's certificate store (Qt's default, never relaxed);
// - every request names the tool in its User-Agent; the only other request headers of ours
//   are those the caller names;
// - every failure (refused address, DNS, connection, TLS, time-out) comes back as a failed
//   Result with one line ("timed out after {n} ms without data" for a time-out), and a stop (a
//   stop flag, or a streamed GET's callback) as a stopped one; an HTTP error status is NOT a
//   transport failure but a Response with status >= 400.
namespace vek::http {

using Headers = QList<QPair<QByteArray, QByteArray>>;

// The User-Agent of every request: "VekProvisioningTool/{version}".
QString user_agent();

// A transfer that completed, whatever its status.
struct Response {
  int status = 0;   // final status after redirects
  Headers headers;  // raw, as received on the final response
  QByteArray body;  // empty for HEAD and streamed GETs
};

// Plain GET, body held in memory (small documents such as manifests). Once `stop` says so the
// request ends within STOP_POLL_MS and fails as stopped.
Result<Response> get(const QString& url, const Headers& headers, int timeout_s,
                     const StopFlag& stop = {});

// HEAD with no request headers of ours; `stop` as for get.
Result<Response> head(const QString& url, int timeout_s, const StopFlag& stop = {});

// Streamed GET for downloads: the body is handed over in pieces of exactly `chunk` bytes
// (the last one may be shorter) and never held whole; memory stays flat whatever the size. Asks for
// the identity encoding and keeps HTTP/2 off, so Content-Length is the real number of bytes that
// will arrive.
struct StreamHandler {
  // Once, with the final response's status and raw headers, before any body piece (also for
  // an empty body). Return false to stop the transfer.
  std::function<bool(int status, const Headers& headers)> on_headers;
  // Each piece of the body, in order. Return false to stop the transfer.
  std::function<bool(const char* data, qint64 size)> on_data;
  // Polled while the transfer runs, also while the server is silent; true stops it.
  std::function<bool()> cancelled;
};
Result<Response> get_stream(const QString& url, const StreamHandler& handler, int timeout_s,
                            qint64 chunk = 65536);

// The value of the first header named `name` (case-insensitive), or a null QByteArray.
QByteArray header(const Headers& headers, const QByteArray& name);

// Whether `url` may be fetched at all (https, or http to a loopback host).
bool allowed_url(const QString& url);

// Whether a redirect from `from` to `to` is followed: the target must be allowed, and an
// https address never hands over to plain http.
bool redirect_allowed(const QString& from, const QString& to);

// Test seam: when ms > 0 every call uses this time-out instead of its own seconds, so that
// time-out tests need not wait for the real one. 0 restores the callers' values.
void set_timeout_override_ms(int ms);

}  // namespace vek::http

#include "http.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <optional>

#include "config.h"

namespace vek::http {

namespace {

std::atomic<int> g_timeout_override_ms{0};

bool loopback_host(const QString& host) {
  if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

bool allowed(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  return scheme == QLatin1String("http") && loopback_host(url.host());
}

enum class Verb { Get, Head };

const QString STOPPED_BY_RECEIVER = QStringLiteral("stopped by the receiver");

Result<Response> perform(Verb verb, const QString& address, const Headers& headers, int timeout_s,
                         const StreamHandler* stream, qint64 chunk, const StopFlag& stop_flag) {
  const QUrl url(address, QUrl::StrictMode);
  if (!allowed_url(address)) {
    return fail(QStringLiteral("refused to fetch %1: only https (or http to this machine)")
                    .arg(url.toDisplayString()));
  }

  const int override_ms = g_timeout_override_ms.load();
  const int timeout_ms = override_ms > 0 ? override_ms : timeout_s * 1000;

  QNetworkRequest request(url);
  // Each redirect target is checked by hand, below.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setMaximumRedirectsAllowed(20);
  request.setTransferTimeout(timeout_ms);
  // HTTP/2 reports compressed sizes and some servers handle it badly; 1.1 is all we need.
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  // Server logs tell the tool and its version apart from browsers (Qt would send "Mozilla/5.0").
  request.setRawHeader("User-Agent", user_agent().toUtf8());
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  if (stream) request.setRawHeader("Accept-Encoding", "identity");

  QNetworkAccessManager manager;
  QEventLoop loop;
  QNetworkReply* reply = verb == Verb::Head ? manager.head(request) : manager.get(request);
  if (stream) reply->setReadBufferSize(16 * chunk);  // flow control keeps memory flat

  bool stopped_by_us = false;  // our own abort, as opposed to the transfer time-out
  bool headers_given = false;
  std::optional<Error> refusal;  // why we ended it: a stop, or a redirect we do not follow
  QByteArray piece;
  if (stream) piece.resize(chunk);

  // Leaves the loop; deleting the reply below ends the transfer. (Aborting from inside its
  // own signal races with the network thread's end of transfer and makes Qt complain.)
  auto stop = [&](Error why) {
    if (stopped_by_us) return;
    stopped_by_us = true;
    refusal = std::move(why);
    loop.quit();
  };

  auto give_headers = [&]() -> bool {
    if (headers_given) return true;
    headers_given = true;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (stream->on_headers && !stream->on_headers(status, reply->rawHeaderPairs())) {
      stop(stopped_error(STOPPED_BY_RECEIVER));
      return false;
    }
    return true;
  };

  // Hands over whole pieces while the transfer runs and the short tail at its end, so that
  // piece boundaries do not depend on how the network happened to split the data.
  auto drain = [&](bool at_end) {
    if (stopped_by_us) return;
    if (!give_headers()) return;
    while (reply->bytesAvailable() >= (at_end ? 1 : chunk)) {
      const qint64 n = reply->read(piece.data(), chunk);
      if (n <= 0) break;
      if (stream->on_data && !stream->on_data(piece.constData(), n)) {
        stop(stopped_error(STOPPED_BY_RECEIVER));
        return;
      }
    }
  };

  // The address each hop was sent to. Qt has already moved reply->url() to the target by the
  // time `redirected` fires, so comparing against it would let https hand over to http.
  QUrl hop = url;
  QObject::connect(reply, &QNetworkReply::redirected, &loop, [&](const QUrl& target) {
    const QUrl next = hop.resolved(target);
    if (!redirect_allowed(hop.toString(), next.toString())) {
      stop(fail(QStringLiteral("refused redirect to %1").arg(next.toDisplayString())));
      return;
    }
    hop = next;
    emit reply->redirectAllowed();
  });
  if (stream) QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] { drain(false); });
  // A stop asked while the server is silent must not wait for its next byte.
  const StopFlag cancelled = stream && stream->cancelled ? stream->cancelled : stop_flag;
  QTimer stop_poll;
  if (cancelled) {
    QObject::connect(&stop_poll, &QTimer::timeout, &loop, [&] {
      if (!cancelled()) return;
      stop(stopped_error(STOPPED_BY_RECEIVER));
    });
    stop_poll.start(50);
  }
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  if (!reply->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);

  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QNetworkReply::NetworkError error = reply->error();
  // An error status is an answer; a transport error (even after the status line) is not.
  const bool transport_error = (error >= QNetworkReply::ConnectionRefusedError &&
                                error <= QNetworkReply::UnknownProxyError) ||
                               error == QNetworkReply::ProtocolFailure ||
                               (status < 400 && error != QNetworkReply::NoError);
  Result<Response> result = [&]() -> Result<Response> {
    if (stopped_by_us) return *refusal;
    if (error == QNetworkReply::OperationCanceledError)
      return fail(QStringLiteral("timed out after %1 ms without data").arg(timeout_ms));
    if (status <= 0 || transport_error) return fail(reply->errorString());
    if (!stream) return Response{status, reply->rawHeaderPairs(), reply->readAll()};
    drain(true);  // whatever arrived with the end of the transfer
    if (stopped_by_us) return *refusal;
    return Response{status, reply->rawHeaderPairs(), {}};
  }();
  delete reply;
  return result;
}

}  // namespace

Result<Response> get(const QString& url, const Headers& headers, int timeout_s,
                     const StopFlag& stop) {
  return perform(Verb::Get, url, headers, timeout_s, nullptr, 0, stop);
}

Result<Response> head(const QString& url, int timeout_s, const StopFlag& stop) {
  return perform(Verb::Head, url, {}, timeout_s, nullptr, 0, stop);
}

Result<Response> get_stream(const QString& url, const StreamHandler& handler, int timeout_s,
                            qint64 chunk) {
  if (chunk <= 0) chunk = 65536;
  return perform(Verb::Get, url, {}, timeout_s, &handler, chunk, {});
}

QString user_agent() {
  return QStringLiteral("VekProvisioningTool/") + config::VERSION;
}

QByteArray header(const Headers& headers, const QByteArray& name) {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

bool allowed_url(const QString& url) {
  return allowed(QUrl(url, QUrl::StrictMode));
}

bool redirect_allowed(const QString& from, const QString& to) {
  const QUrl source(from);
  const QUrl target(to);
  const bool downgrade =
      source.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
      target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
  return !downgrade && allowed(target);
}

void set_timeout_override_ms(int ms) {
  g_timeout_override_ms.store(ms > 0 ? ms : 0);
}

}  // namespace vek::http

#include "fakes/blob_store.h"

#include <QHash>
#include <QHostAddress>
#include <QMutexLocker>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>

namespace vek::test {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct BlobStore::State {
  mutable QMutex mutex;
  QHash<QString, BlobAnswer> answers;
  QHash<QString, int> heads;
  QHash<QString, int> gets;
  QHash<QString, HeaderList> last_headers;
  bool offline = false;
};

namespace {

constexpr qint64 PIECE = 64 * 1024;
constexpr qint64 HIGH_WATER = 1024 * 1024;  // socket buffer kept below this

// Made once for these tests: a self-signed certificate for 127.0.0.1 and localhost, valid for a
// century, with its key. It protects nothing; it only lets a test speak TLS on loopback.
const char TLS_CERTIFICATE[] = R"(-----BEGIN CERTIFICATE-----
MIIBnDCCAUGgAwIBAgIUS0aOkrGX0gSawRv5/ZtkgSMLZw8wCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxNTA1MjUzNloYDzIxMjYxMTIx
MDUyNTM2WjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAATZFvM4+Zow6zL8Qv5GMUgkc7KwxnV0cww/aOn60wfqr3tFmgYt5qMc
xdfchsOy22OkNX5DeQGHPY1SCEeMgugso28wbTAdBgNVHQ4EFgQUlyxS4/1r60Nv
Ywkgrz13xe4zjQ4wHwYDVR0jBBgwFoAUlyxS4/1r60NvYwkgrz13xe4zjQ4wGgYD
VR0RBBMwEYcEfwAAAYIJbG9jYWxob3N0MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZI
zj0EAwIDSQAwRgIhAIoeXL6xel5d5h45pavz6tkM/WV8hN5mzGzW7D3SORBHAiEA
kQ94tgrDgrBads5W8Fh+6URQwOQ95ffk95L1NIkdGLc=
-----END CERTIFICATE-----
)";
const char TLS_KEY[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgSEgidVrKHFPRLgP5
wzqXGLnwo3sYDTSrVBSQXykQemWhRANCAATZFvM4+Zow6zL8Qv5GMUgkc7KwxnV0
cww/aOn60wfqr3tFmgYt5qMcxdfchsOy22OkNX5DeQGHPY1SCEeMgugs
-----END PRIVATE KEY-----
)";

// 64 KiB of the pattern plus one period, so that any offset has a contiguous slice.
const QByteArray& pattern() {
  static const QByteArray bytes = [] {
    QByteArray b(PIECE + 251, Qt::Uninitialized);
    for (qint64 i = 0; i < b.size(); ++i) b[i] = char(i % 251);
    return b;
  }();
  return bytes;
}

QByteArray reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// One accepted connection: reads one request, sends one scripted answer, closes.
class Connection : public QObject {
 public:
  Connection(QTcpSocket* socket, std::shared_ptr<BlobStore::State> state, QObject* parent)
      : QObject(parent), socket_(socket), state_(std::move(state)) {
    socket_->setParent(this);
    connect(socket_, &QTcpSocket::readyRead, this, [this] { on_read(); });
    connect(socket_, &QTcpSocket::bytesWritten, this, [this] { pump(); });
    connect(socket_, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
    connect(socket_, &QTcpSocket::errorOccurred, this, [this] {
      if (socket_->state() == QAbstractSocket::UnconnectedState) deleteLater();
    });
  }

 private:
  void on_read() {
    if (started_) {
      socket_->readAll();
      return;
    }
    request_ += socket_->readAll();
    const qsizetype end = request_.indexOf("\r\n\r\n");
    if (end < 0) return;
    started_ = true;

    const QList<QByteArray> lines = request_.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    head_ = first.value(0) == "HEAD";
    QByteArray target = first.value(1);
    const qsizetype query = target.indexOf('?');
    if (query >= 0) target.truncate(query);
    const QString path = QString::fromUtf8(target);
    HeaderList headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].trimmed();
      const qsizetype colon = line.indexOf(':');
      if (colon > 0) headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }

    bool offline = false;
    {
      QMutexLocker lock(&state_->mutex);
      offline = state_->offline;
      if (!offline) {
        (head_ ? state_->heads : state_->gets)[path] += 1;
        state_->last_headers[path] = headers;
        const auto it = state_->answers.constFind(path);
        if (it != state_->answers.constEnd()) {
          answer_ = *it;
        } else {
          answer_ = BlobAnswer::error(404);
          answer_.body = "no such blob";
          answer_.content_type = "text/plain";
        }
      }
    }
    if (offline) {
      socket_->abort();
      return;
    }
    if (answer_.stall_ms > 0 && answer_.stall_after < 0 && (!head_ || answer_.stall_head)) {
      QTimer::singleShot(answer_.stall_ms, this, [this] { send_headers(); });
    } else {
      send_headers();
    }
  }

  void send_headers() {
    if (socket_->state() != QAbstractSocket::ConnectedState) return;
    int status = answer_.status;
    const bool redirect = !answer_.redirect_to.isEmpty();
    if (redirect && (status < 300 || status > 399)) status = 302;
    total_ = redirect ? 0
                      : (answer_.generated_size >= 0 ? answer_.generated_size
                                                     : qint64(answer_.body.size()));

    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    out += "Connection: close\r\n";
    if (redirect) out += "Location: " + answer_.redirect_to.toUtf8() + "\r\n";
    if (!answer_.content_type.isEmpty()) out += "Content-Type: " + answer_.content_type + "\r\n";
    switch (answer_.length) {
      case BlobAnswer::Length::Exact:
        out += "Content-Length: " + QByteArray::number(total_) + "\r\n";
        break;
      case BlobAnswer::Length::Raw:
        out += "Content-Length: " + answer_.length_raw + "\r\n";
        break;
      case BlobAnswer::Length::Omit:
        break;
    }
    if (answer_.etag) out += "ETag: " + *answer_.etag + "\r\n";
    for (const auto& [name, value] : answer_.extra_headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    socket_->write(out);

    if (head_) {
      socket_->disconnectFromHost();
      return;
    }
    limit_ = answer_.drop_after >= 0 ? std::min(answer_.drop_after, total_) : total_;
    sending_ = true;
    pump();
  }

  void pump() {
    if (!sending_ || stalled_now_) return;
    while (socket_->bytesToWrite() < HIGH_WATER && sent_ < limit_) {
      if (answer_.stall_ms > 0 && answer_.stall_after >= 0 && !stall_done_ &&
          sent_ >= answer_.stall_after) {
        stall_done_ = true;
        stalled_now_ = true;
        socket_->flush();
        QTimer::singleShot(answer_.stall_ms, this, [this] {
          stalled_now_ = false;
          pump();
        });
        return;
      }
      qint64 n = std::min(PIECE, limit_ - sent_);
      if (answer_.stall_ms > 0 && answer_.stall_after > sent_ && !stall_done_)
        n = std::min(n, answer_.stall_after - sent_);
      if (answer_.generated_size >= 0) {
        socket_->write(pattern().constData() + sent_ % 251, n);
      } else {
        socket_->write(answer_.body.constData() + sent_, n);
      }
      sent_ += n;
    }
    if (sent_ >= limit_) {
      sending_ = false;
      socket_->disconnectFromHost();  // flushes what is queued, then closes
    }
  }

  QTcpSocket* socket_;
  std::shared_ptr<BlobStore::State> state_;
  QByteArray request_;
  bool started_ = false;
  bool head_ = false;
  BlobAnswer answer_;
  qint64 total_ = 0;
  qint64 limit_ = 0;
  qint64 sent_ = 0;
  bool sending_ = false;
  bool stall_done_ = false;
  bool stalled_now_ = false;
};

class Server : public QTcpServer {
 public:
  Server(std::shared_ptr<BlobStore::State> state, bool tls) : state_(std::move(state)), tls_(tls) {}

 protected:
  void incomingConnection(qintptr descriptor) override {
    if (tls_) {
      auto* socket = new QSslSocket;
      if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
      }
      socket->setLocalCertificate(QSslCertificate(QByteArray(TLS_CERTIFICATE)));
      socket->setPrivateKey(QSslKey(QByteArray(TLS_KEY), QSsl::Ec));
      new Connection(socket, state_, this);
      socket->startServerEncryption();
      return;
    }
    auto* socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
      delete socket;
      return;
    }
    new Connection(socket, state_, this);
  }

 private:
  std::shared_ptr<BlobStore::State> state_;
  bool tls_;
};

}  // namespace

BlobAnswer BlobAnswer::file(const QByteArray& body, std::optional<QByteArray> etag) {
  BlobAnswer a;
  a.body = body;
  a.etag = std::move(etag);
  return a;
}

BlobAnswer BlobAnswer::json(const QByteArray& text) {
  BlobAnswer a;
  a.body = text;
  a.content_type = "application/json";
  return a;
}

BlobAnswer BlobAnswer::html(const QByteArray& text, int status) {
  BlobAnswer a;
  a.status = status;
  a.body = text;
  a.content_type = "text/html; charset=utf-8";
  return a;
}

BlobAnswer BlobAnswer::error(int status) {
  BlobAnswer a;
  a.status = status;
  a.content_type = "text/plain";
  return a;
}

BlobAnswer BlobAnswer::redirect(const QString& to, int status) {
  BlobAnswer a;
  a.status = status;
  a.redirect_to = to;
  a.content_type.clear();
  return a;
}

BlobAnswer BlobAnswer::generated(qint64 size, std::optional<QByteArray> etag) {
  BlobAnswer a;
  a.generated_size = size;
  a.etag = std::move(etag);
  return a;
}

BlobStore::BlobStore(Scheme scheme) : state_(std::make_shared<State>()), scheme_(scheme) {
  thread_ = new QThread;
  thread_->setObjectName(QStringLiteral("blob-store"));
  auto* server = new Server(state_, scheme == Scheme::Https);
  server->moveToThread(thread_);
  server_ = server;
  // Deleted on its own thread as the thread ends, with every open connection.
  QObject::connect(thread_, &QThread::finished, server, &QObject::deleteLater);
  thread_->start();
  QMetaObject::invokeMethod(
      server,
      [this, server] {
        server->listen(QHostAddress::LocalHost, 0);
        port_ = server->serverPort();
      },
      Qt::BlockingQueuedConnection);
}

BlobStore::~BlobStore() {
  thread_->quit();
  thread_->wait();
  delete thread_;
}

void BlobStore::trust_tls_certificate() {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.addCaCertificate(QSslCertificate(QByteArray(TLS_CERTIFICATE)));
  QSslConfiguration::setDefaultConfiguration(config);
}

QString BlobStore::base_url() const {
  const char* scheme = scheme_ == Scheme::Https ? "https" : "http";
  return QStringLiteral("%1://127.0.0.1:%2").arg(QLatin1String(scheme)).arg(port_);
}

QString BlobStore::url(const QString& path) const {
  return base_url() + path;
}

void BlobStore::set(const QString& path, const BlobAnswer& answer) {
  QMutexLocker lock(&state_->mutex);
  state_->answers.insert(path, answer);
}

void BlobStore::remove(const QString& path) {
  QMutexLocker lock(&state_->mutex);
  state_->answers.remove(path);
}

void BlobStore::set_offline(bool offline) {
  QMutexLocker lock(&state_->mutex);
  state_->offline = offline;
}

int BlobStore::heads(const QString& path) const {
  QMutexLocker lock(&state_->mutex);
  return state_->heads.value(path);
}

int BlobStore::gets(const QString& path) const {
  QMutexLocker lock(&state_->mutex);
  return state_->gets.value(path);
}

QList<QPair<QByteArray, QByteArray>> BlobStore::last_request_headers(const QString& path) const {
  QMutexLocker lock(&state_->mutex);
  return state_->last_headers.value(path);
}

void BlobStore::reset_counts() {
  QMutexLocker lock(&state_->mutex);
  state_->heads.clear();
  state_->gets.clear();
  state_->last_headers.clear();
}

QByteArray BlobStore::generated(qint64 offset, qint64 size) {
  QByteArray out(size, Qt::Uninitialized);
  for (qint64 i = 0; i < size; ++i) out[i] = char((offset + i) % 251);
  return out;
}

}  // namespace vek::test

#include "fakes/fake_tablet.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMap>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>
#include <cstdio>
#include <map>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "core_helpers.h"
#include "fakes/device_answers.h"
#include "fakes/fake_adb_state.h"

namespace vek::test {

namespace {

// The transport's message names, as little-endian words of their four letters.
constexpr quint32 A_CNXN = 0x4e584e43;
constexpr quint32 A_AUTH = 0x48545541;
constexpr quint32 A_OPEN = 0x4e45504f;
constexpr quint32 A_OKAY = 0x59414b4f;
constexpr quint32 A_CLSE = 0x45534c43;
constexpr quint32 A_WRTE = 0x45545257;

constexpr quint32 AUTH_TOKEN = 1;
constexpr quint32 AUTH_SIGNATURE = 2;
constexpr quint32 AUTH_RSAPUBLICKEY = 3;

constexpr int HEADER_SIZE = 24;
// Anything larger in a header is a broken stream, not a packet to wait for.
constexpr quint32 MAX_ACCEPTED = 16 * 1024 * 1024;
// The sync protocol's largest DATA chunk.
constexpr qsizetype SYNC_CHUNK = 64 * 1024;

// Shell v2 packet kinds.
constexpr char SHELL_STDOUT = 1;
constexpr char SHELL_STDERR = 2;
constexpr char SHELL_EXIT = 3;

constexpr quint32 FILE_MODE = 0100644;
constexpr quint32 DIR_MODE = 040771;
constexpr quint32 MTIME = 1700000000;
constexpr quint32 ENOENT_CODE = 2;

bool trace_on() {
  static const bool on = qEnvironmentVariableIntValue("VEK_FAKE_TABLET_TRACE") == 1;
  return on;
}

QByteArray word(quint32 value) {
  QByteArray out(4, '\0');
  qToLittleEndian(value, out.data());
  return out;
}
QByteArray word64(quint64 value) {
  QByteArray out(8, '\0');
  qToLittleEndian(value, out.data());
  return out;
}
quint32 read_word(const QByteArray& bytes, qsizetype at) {
  return qFromLittleEndian<quint32>(bytes.constData() + at);
}

QString command_name(quint32 command) {
  return QString::fromLatin1(word(command));
}

// The release's handshake: protocol version, largest payload, and the features a tablet of that
// release announces, which decide how the client installs, pulls and runs the shell.
struct Release {
  quint32 version;
  quint32 max_payload;
  QString features;  // empty: no feature list at all, as before Android 7
  int sdk;
  QString name;
};

Release release(Android android) {
  switch (android) {
    case Android::V6:
      return {0x01000000, 256 * 1024, {}, 23, QStringLiteral("6.0.1")};
    case Android::V9:
      return {0x01000001, 256 * 1024,
              QStringLiteral(
                  "shell_v2,cmd,stat_v2,ls_v2,fixed_push_mkdir,fixed_push_symlink_timestamp"),
              28, QStringLiteral("9")};
    case Android::V12:
      // A real tablet also offers the newer transfer features (sendrecv_v2 and its
      // compressions, delayed_ack), which Debian's adb does not use and the fake does not
      // answer.
      return {0x01000001, 1024 * 1024,
              QStringLiteral("shell_v2,cmd,stat_v2,ls_v2,fixed_push_mkdir,apex,abb,"
                             "fixed_push_symlink_timestamp,abb_exec,remount_shell"),
              31, QStringLiteral("12")};
  }
  return {};
}

QByteArray sha256(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// The words of a command line as the tablet's shell reads them: single and double quotes and
// backslashes are honoured; redirections are left out.
QStringList shell_words(const QString& line) {
  QStringList words;
  QString current;
  bool in_word = false;
  for (qsizetype i = 0; i < line.size(); ++i) {
    const QChar c = line[i];
    if (c == QLatin1Char('\'')) {
      const qsizetype end = line.indexOf(QLatin1Char('\''), i + 1);
      current += line.mid(i + 1, (end < 0 ? line.size() : end) - i - 1);
      i = end < 0 ? line.size() : end;
      in_word = true;
    } else if (c == QLatin1Char('"')) {
      for (++i; i < line.size() && line[i] != QLatin1Char('"'); ++i) {
        if (line[i] == QLatin1Char('\\') && i + 1 < line.size()) ++i;
        current += line[i];
      }
      in_word = true;
    } else if (c == QLatin1Char('\\') && i + 1 < line.size()) {
      current += line[++i];
      in_word = true;
    } else if (c.isSpace()) {
      if (in_word) words << current;
      current.clear();
      in_word = false;
    } else {
      current += c;
      in_word = true;
    }
  }
  if (in_word) words << current;
  QStringList kept;
  for (const QString& w : words)
    if (!w.startsWith(QLatin1Char('<')) && !w.startsWith(QLatin1Char('>'))) kept << w;
  return kept;
}

}  // namespace

// ---- the tablet's own state ----

struct FakeTablet::State {
  mutable QMutex mutex;
  Android android = Android::V12;
  QString model;
  bool authorized = true;
  bool accounts = false;
  QString refusal;
  bool hang = false;
  int work_ms = 0;
  PullBreak pull_break = PullBreak::None;
  QList<QPair<QString, QStringList>> packages;  // in the order they were added
  QMap<QString, QByteArray> files;              // every file pull can read or push wrote
  QMap<int, QList<QPair<File, QByteArray>>> sessions;
  int next_session = 1234;
  QList<Install> installs;
  std::optional<QString> owner;
  QStringList services;

  // Objects that live on the tablet's thread; touched only there. Calls reach the thread
  // through `anchor`; `home` owns the server and the connections.
  QObject* anchor = nullptr;
  QObject* home = nullptr;
  QTcpServer* server = nullptr;
};

namespace {

using State = FakeTablet::State;

using File = FakeTablet::File;
using Install = FakeTablet::Install;

// What one command on the tablet printed.
using device::Answer;

// An answer on the output alone, with exit code 0.
Answer said(const QString& out) {
  return {out, {}, 0};
}

// The tablet's side of one command, run against its state (on the tablet's thread).
class Commands {
 public:
  explicit Commands(State& state) : s_(state) {}

  // How many bytes of the APK the command reads from its input before it answers, if any.
  static std::optional<qint64> input_size(const QStringList& argv) {
    const QStringList a = package_words(argv);
    if (a.size() < 2 || a[0] != QLatin1String("pm")) return std::nullopt;
    if (a[1] != QLatin1String("install") && a[1] != QLatin1String("install-write"))
      return std::nullopt;
    const qsizetype s = a.indexOf(QStringLiteral("-S"));
    if (s < 0 || s + 1 >= a.size()) return std::nullopt;
    return a[s + 1].toLongLong();
  }

  // Whether the command run was a tablet's own slow work (an install, a device owner set).
  bool worked = false;

  // Runs the command; `input` is what it read. `route` names how it arrived, for the record
  // of installs. No answer means the tablet never answers (a hung install).
  std::optional<Answer> run(const QStringList& argv, const QByteArray& input,
                            const QString& route) {
    const QStringList a = package_words(argv);
    if (a.isEmpty()) return Answer{};
    const QString& name = a[0];
    if (name == QLatin1String("echo"))
      return said(a.mid(1).join(QLatin1Char(' ')) + QLatin1Char('\n'));
    if (name == QLatin1String("getprop")) return getprop(a.mid(1));
    if (name == QLatin1String("pm")) return pm(a.mid(1), input, route);
    if (name == QLatin1String("rm")) return rm(a.mid(1));
    if (name == QLatin1String("stat") && a.size() > 3 && a[1] == QLatin1String("-c") &&
        a[2] == QLatin1String("%s"))
      return stat_sizes(a.mid(3));
    if (name == QLatin1String("dpm") && a.size() >= 3 && a[1] == QLatin1String("set-device-owner"))
      return set_device_owner(a.last());
    if (name == QLatin1String("dumpsys") && a.size() == 2 && a[1] == QLatin1String("device_policy"))
      return said(device::device_policy_dump(s_.owner));
    return Answer{{}, device::not_found(name, s_.android == Android::V6), 127};
  }

 private:
  // `cmd package ...` and abb's `package ...` are the package manager, as `pm` is.
  static QStringList package_words(const QStringList& argv) {
    if (argv.size() >= 2 && argv[0] == QLatin1String("cmd") && argv[1] == QLatin1String("package"))
      return QStringList{QStringLiteral("pm")} + argv.mid(2);
    if (!argv.isEmpty() && argv[0] == QLatin1String("package"))
      return QStringList{QStringLiteral("pm")} + argv.mid(1);
    return argv;
  }

  QMap<QString, QString> properties() const {
    const Release r = release(s_.android);
    return {{QStringLiteral("ro.build.version.release"), r.name},
            {QStringLiteral("ro.build.version.sdk"), QString::number(r.sdk)},
            {QStringLiteral("ro.product.model"), s_.model},
            {QStringLiteral("ro.product.name"), QStringLiteral("vek_tablet")},
            {QStringLiteral("ro.product.device"), QStringLiteral("vek")}};
  }

  Answer getprop(const QStringList& args) const {
    const QMap<QString, QString> props = properties();
    if (!args.isEmpty()) return said(props.value(args[0]) + QLatin1Char('\n'));
    QString out;
    for (auto it = props.cbegin(); it != props.cend(); ++it)
      out += QStringLiteral("[%1]: [%2]\n").arg(it.key(), it.value());
    return said(out);
  }

  std::optional<Answer> pm(const QStringList& a, const QByteArray& input, const QString& route) {
    const QString sub = a.value(0);
    if (sub == QLatin1String("list") && a.value(1) == QLatin1String("packages")) {
      QString out;
      for (const auto& [package, paths] : s_.packages)
        out += QStringLiteral("package:%1\n").arg(package);
      return said(out);
    }
    if (sub == QLatin1String("path")) {
      for (const auto& [package, paths] : s_.packages) {
        if (package != a.value(1)) continue;
        QString out;
        for (const QString& path : paths) out += QStringLiteral("package:%1\n").arg(path);
        return said(out);
      }
      return Answer{{}, {}, 1};
    }
    if (sub == QLatin1String("install")) {
      if (input_size(QStringList{QStringLiteral("pm")} + a)) {
        return finish_install(route, {{File{{}, input.size(), sha256(input)}, input}});
      }
      // After a push: the file is already on the tablet.
      const QString path = a.last();
      const QString head = QStringLiteral("\tpkg: %1\n").arg(path);
      if (!s_.files.contains(path))
        return Answer{head + QStringLiteral("Failure [INSTALL_FAILED_INVALID_URI]\n"), {}, 1};
      const QByteArray bytes = s_.files.value(path);
      const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
      std::optional<Answer> done =
          finish_install(route, {{File{name, bytes.size(), sha256(bytes)}, bytes}});
      if (done) done->out.prepend(head);
      return done;
    }
    if (sub == QLatin1String("install-create")) {
      const int id = s_.next_session++;
      s_.sessions.insert(id, {});
      return said(QStringLiteral("Success: created install session [%1]\n").arg(id));
    }
    if (sub == QLatin1String("install-write")) {
      // install-write -S {size} {session} {name} -
      const qsizetype s = a.indexOf(QStringLiteral("-S"));
      const QStringList rest = s >= 0 ? a.mid(s + 2) : a.mid(1);
      const int id = rest.value(0).toInt();
      if (!s_.sessions.contains(id))
        return Answer{{}, QStringLiteral("Error: invalid session %1\n").arg(id), 1};
      s_.sessions[id].append({File{rest.value(1), input.size(), sha256(input)}, input});
      return said(QStringLiteral("Success: streamed %1 bytes\n").arg(input.size()));
    }
    if (sub == QLatin1String("install-commit")) {
      const int id = a.value(1).toInt();
      if (!s_.sessions.contains(id))
        return Answer{{}, QStringLiteral("Error: invalid session %1\n").arg(id), 1};
      const auto files = s_.sessions.take(id);
      return finish_install(route, files);
    }
    if (sub == QLatin1String("install-abandon")) {
      s_.sessions.remove(a.value(1).toInt());
      return said(QStringLiteral("Success\n"));
    }
    return Answer{{}, QStringLiteral("Unknown command: %1\n").arg(sub), 1};
  }

  std::optional<Answer> finish_install(const QString& route,
                                       const QList<QPair<File, QByteArray>>& files) {
    if (s_.hang) return std::nullopt;
    worked = true;
    if (!s_.refusal.isEmpty())
      return Answer{QStringLiteral("Failure [%1]\n").arg(s_.refusal), {}, 1};
    Install done{route, {}};
    for (const auto& [file, bytes] : files) done.files << file;
    s_.installs << done;
    return said(QStringLiteral("Success\n"));
  }

  Answer rm(const QStringList& args) {
    Answer a;
    const bool force = args.contains(QStringLiteral("-f"));
    for (const QString& path : args) {
      if (path.startsWith(QLatin1Char('-'))) continue;
      if (s_.files.remove(path) == 0 && !force) {
        a.err += QStringLiteral("rm: %1: No such file or directory\n").arg(path);
        a.code = 1;
      }
    }
    return a;
  }

  Answer stat_sizes(const QStringList& paths) const {
    Answer a;
    for (const QString& path : paths) {
      if (!s_.files.contains(path)) {
        a.err += device::stat_missing(path);
        a.code = 1;
        continue;
      }
      a.out += QStringLiteral("%1\n").arg(s_.files.value(path).size());
    }
    return a;
  }

  Answer set_device_owner(const QString& component) {
    worked = true;
    const QString package = component.section(QLatin1Char('/'), 0, 0);
    bool installed = false;
    for (const auto& p : s_.packages) installed = installed || p.first == package;
    QString mode = QStringLiteral("success");
    if (!installed)
      mode = QStringLiteral("unknown_admin");
    else if (s_.owner)
      mode = QStringLiteral("already_owner");
    else if (s_.accounts)
      mode = QStringLiteral("accounts");
    if (mode == QLatin1String("success")) s_.owner = component;
    const device::Answer d = device::dpm_answer(mode, component);
    return {d.out, d.err, d.code};
  }

  State& s_;
};

class Link;

const QString LINK_NAME = QStringLiteral("adb link");

// One stream the client opened on the tablet.
class Service {
 public:
  Service(Link& link, quint32 local, quint32 remote)
      : link_(link), local_(local), remote_(remote) {}
  virtual ~Service() = default;
  virtual void start() {}
  virtual void input(const QByteArray& bytes) { Q_UNUSED(bytes); }

  quint32 local() const { return local_; }
  quint32 remote() const { return remote_; }

  // Writes go out one packet at a time: the next only after the client's OKAY.
  QList<QByteArray> queue;
  bool waiting = false;
  bool closing = false;   // close once the queue is sent
  bool dropping = false;  // drop the whole connection once the queue is sent
  bool done = false;      // closed; removed by the link when it is safe

 protected:
  void send(const QByteArray& bytes);
  void finish();
  void drop_after_sent();
  State& state();

  Link& link_;
  const quint32 local_;
  const quint32 remote_;
};

// One TCP connection from the adb server: the handshake, then streams.
class Link : public QObject {
 public:
  Link(QTcpSocket* socket, std::shared_ptr<State> state)
      : socket_(socket), state_(std::move(state)) {
    setObjectName(LINK_NAME);
    socket_->setParent(this);
    connect(socket_, &QTcpSocket::readyRead, this, [this] { read(); });
    connect(socket_, &QTcpSocket::disconnected, this, [this] {
      dead_ = true;
      deleteLater();
    });
  }

  State& state() { return *state_; }
  Android android() const {
    QMutexLocker lock(&state_->mutex);
    return state_->android;
  }

  void write(Service& s, const QByteArray& bytes) {
    const qsizetype chunk = std::max<qsizetype>(1, payload_limit());
    for (qsizetype at = 0; at < bytes.size(); at += chunk) s.queue << bytes.mid(at, chunk);
    pump(s);
  }

  void pump(Service& s) {
    if (s.done || s.waiting || dead_) return;
    if (!s.queue.isEmpty()) {
      send_packet(A_WRTE, s.local(), s.remote(), s.queue.takeFirst());
      s.waiting = true;
      return;
    }
    if (s.dropping) {
      drop();
      return;
    }
    if (s.closing) {
      send_packet(A_CLSE, s.local(), s.remote());
      s.done = true;
    }
  }

  // The cable comes out.
  void drop() {
    if (dead_) return;
    dead_ = true;
    socket_->abort();
    deleteLater();
  }

  // "Allow USB debugging" was tapped while this connection waited.
  void authorize() {
    if (phase_ != Phase::Waiting) return;
    phase_ = Phase::Online;
    send_banner();
  }

 private:
  enum class Phase { Handshake, Waiting, Online };

  qsizetype payload_limit() const {
    return std::min<qsizetype>(host_max_, release(android()).max_payload);
  }

  void send_packet(quint32 command, quint32 arg0, quint32 arg1, const QByteArray& data = {}) {
    if (dead_) return;
    quint32 sum = 0;
    for (const char c : data) sum += static_cast<unsigned char>(c);
    QByteArray packet = word(command) + word(arg0) + word(arg1) + word(quint32(data.size())) +
                        word(sum) + word(command ^ 0xffffffffu);
    packet += data;
    trace('>', command, arg0, arg1, data);
    socket_->write(packet);
  }

  void trace(char way, quint32 command, quint32 arg0, quint32 arg1, const QByteArray& data) {
    if (!trace_on()) return;
    std::fprintf(stderr, "fake tablet %c %s %u %u [%lld] %s\n", way,
                 qPrintable(command_name(command)), arg0, arg1, qlonglong(data.size()),
                 data.left(80).toPercentEncoding(" :,=;/'-._").constData());
  }

  void send_banner() {
    QString model;
    {
      QMutexLocker lock(&state_->mutex);
      model = state_->model;
    }
    const Release r = release(android());
    QString banner = QStringLiteral(
                         "device::ro.product.name=vek_tablet;ro.product.model=%1;"
                         "ro.product.device=vek;")
                         .arg(model);
    if (!r.features.isEmpty()) banner += QStringLiteral("features=") + r.features;
    send_packet(A_CNXN, r.version, r.max_payload, banner.toUtf8());
  }

  void send_token() {
    QByteArray token(20, '\0');
    for (char& c : token) c = char(QRandomGenerator::global()->bounded(256));
    send_packet(A_AUTH, AUTH_TOKEN, 0, token);
  }

  bool authorized() const {
    QMutexLocker lock(&state_->mutex);
    return state_->authorized;
  }

  void read() {
    buffer_ += socket_->readAll();
    while (!dead_ && buffer_.size() >= HEADER_SIZE) {
      const quint32 command = read_word(buffer_, 0);
      const quint32 length = read_word(buffer_, 12);
      if ((command ^ 0xffffffffu) != read_word(buffer_, 20) || length > MAX_ACCEPTED) {
        drop();  // not adb's protocol
        return;
      }
      if (buffer_.size() < HEADER_SIZE + qsizetype(length)) break;
      const quint32 arg0 = read_word(buffer_, 4);
      const quint32 arg1 = read_word(buffer_, 8);
      const QByteArray data = buffer_.mid(HEADER_SIZE, length);
      buffer_.remove(0, HEADER_SIZE + length);
      trace('<', command, arg0, arg1, data);
      handle(command, arg0, arg1, data);
      reap();
    }
  }

  void handle(quint32 command, quint32 arg0, quint32 arg1, const QByteArray& data) {
    switch (command) {
      case A_CNXN:
        host_max_ = arg1;
        streams_.clear();
        if (authorized()) {
          phase_ = Phase::Online;
          send_banner();
        } else {
          phase_ = Phase::Handshake;
          send_token();
        }
        return;
      case A_AUTH:
        // No signature is ever good enough: each one gets a new token, until the client
        // offers its public key and the tablet waits for the technician.
        if (arg0 == AUTH_SIGNATURE) send_token();
        if (arg0 == AUTH_RSAPUBLICKEY) {
          phase_ = Phase::Waiting;
          if (authorized()) authorize();
        }
        return;
      case A_OPEN:
        if (phase_ == Phase::Online) open(arg0, data);
        return;
      case A_OKAY:
        if (Service* s = find(arg1)) {
          s->waiting = false;
          pump(*s);
        }
        return;
      case A_WRTE:
        if (Service* s = find(arg1)) {
          send_packet(A_OKAY, s->local(), s->remote());
          s->input(data);
        }
        return;
      case A_CLSE:
        if (Service* s = find(arg1)) s->done = true;
        return;
      default:
        return;
    }
  }

  Service* find(quint32 local) {
    const auto it = streams_.find(local);
    return it == streams_.end() || it->second->done ? nullptr : it->second.get();
  }

 public:
  // The open stream with this local id, or null once it was closed or the link dropped.
  Service* live(quint32 local) { return dead_ ? nullptr : find(local); }

 private:
  void reap() {
    for (auto it = streams_.begin(); it != streams_.end();)
      it = it->second->done ? streams_.erase(it) : std::next(it);
  }

  void open(quint32 remote, const QByteArray& data);

  QTcpSocket* socket_;
  std::shared_ptr<State> state_;
  QByteArray buffer_;
  Phase phase_ = Phase::Handshake;
  quint32 host_max_ = 4096;
  quint32 next_id_ = 1;
  bool dead_ = false;
  std::map<quint32, std::unique_ptr<Service>> streams_;
};

void Service::send(const QByteArray& bytes) {
  link_.write(*this, bytes);
}
void Service::finish() {
  closing = true;
  link_.pump(*this);
}
void Service::drop_after_sent() {
  dropping = true;
  link_.pump(*this);
}
State& Service::state() {
  return link_.state();
}

// `shell:`, `shell,v2,...:`, `exec:` and `abb_exec:`: one command, its input if it reads one,
// and its answer in the stream's framing.
class CommandService : public Service {
 public:
  // ShellV2: packets per channel and the exit code; Terminal: before Android 7, one channel
  // with CR LF; Merged: both channels as they come (a plain `shell:` on a newer tablet); Raw:
  // the output alone (`exec:` and `abb_exec:`).
  enum class Framing { ShellV2, Terminal, Merged, Raw };

  CommandService(Link& link, quint32 local, quint32 remote, QStringList argv, Framing framing,
                 QString route)
      : Service(link, local, remote),
        argv_(std::move(argv)),
        framing_(framing),
        route_(std::move(route)) {}

  void start() override {
    wanted_ = Commands::input_size(argv_);
    if (!wanted_) answer();
  }

  void input(const QByteArray& bytes) override {
    // A shell's own input (v2 stdin packets) is of no use to the commands here.
    if (!wanted_ || answered_) return;
    input_ += bytes;
    if (input_.size() >= *wanted_) {
      input_.truncate(*wanted_);
      answer();
    }
  }

 private:
  void answer() {
    answered_ = true;
    std::optional<Answer> a;
    int delay = 0;
    {
      QMutexLocker lock(&state().mutex);
      Commands commands(state());
      a = commands.run(argv_, input_, route_);
      if (commands.worked) delay = state().work_ms;
    }
    if (!a) return;  // a hung install: the stream stays open and silent
    if (delay <= 0) {
      reply(*a);
      return;
    }
    // The link goes with a dropped connection, and the stream may be closed meanwhile: the
    // answer finds its stream again when it is due.
    QTimer::singleShot(delay, &link_, [link = &link_, local = local_, answer = *a] {
      if (auto* s = dynamic_cast<CommandService*>(link->live(local))) s->reply(answer);
    });
  }

  void reply(const Answer& a) {
    switch (framing_) {
      case Framing::ShellV2: {
        QByteArray body;
        const auto packet = [&body](char kind, const QByteArray& bytes) {
          body += kind;
          body += word(quint32(bytes.size()));
          body += bytes;
        };
        if (!a.out.isEmpty()) packet(SHELL_STDOUT, a.out.toUtf8());
        if (!a.err.isEmpty()) packet(SHELL_STDERR, a.err.toUtf8());
        packet(SHELL_EXIT, QByteArray(1, char(a.code & 0xff)));
        send(body);
        break;
      }
      case Framing::Terminal:
        send(device::terminal_text(a.out, a.err).toUtf8());
        break;
      case Framing::Merged:
        send((a.out + a.err).toUtf8());
        break;
      case Framing::Raw:
        send(a.out.toUtf8());
        break;
    }
    finish();
  }

  const QStringList argv_;
  const Framing framing_;
  const QString route_;
  std::optional<qint64> wanted_;
  QByteArray input_;
  bool answered_ = false;
};

// `sync:`: file requests in adb's binary sync framing.
class SyncService : public Service {
 public:
  using Service::Service;

  void input(const QByteArray& bytes) override {
    buffer_ += bytes;
    while (!done && !closing && !dropping && step()) {
    }
  }

 private:
  // Handles one whole request from the buffer; false when more bytes are needed.
  bool step() {
    if (buffer_.size() < 8) return false;
    const QByteArray id = buffer_.left(4);
    const quint32 length = read_word(buffer_, 4);
    if (id == "QUIT") {
      buffer_.clear();
      finish();
      return false;
    }
    if (id == "DONE" && sending_) {
      buffer_.remove(0, 8);
      {
        QMutexLocker lock(&state().mutex);
        state().files.insert(send_path_, send_data_);
      }
      sending_ = false;
      send_data_.clear();
      send("OKAY" + word(0));
      return true;
    }
    if (buffer_.size() < 8 + qsizetype(length)) return false;
    const QByteArray payload = buffer_.mid(8, length);
    buffer_.remove(0, 8 + length);
    if (id == "DATA" && sending_) {
      send_data_ += payload;
      return true;
    }
    const QString path = QString::fromUtf8(payload);
    if (id == "STAT") {
      stat_v1(path);
    } else if (id == "STA2" || id == "LST2") {
      stat_v2(id, path);
    } else if (id == "RECV") {
      receive(path);
    } else if (id == "SEND") {
      // "{path},{mode}"
      send_path_ = path.left(path.lastIndexOf(QLatin1Char(',')));
      sending_ = true;
    } else {
      fail(QStringLiteral("unknown sync request"));
    }
    return true;
  }

  std::optional<QByteArray> file(const QString& path) {
    QMutexLocker lock(&state().mutex);
    if (!state().files.contains(path)) return std::nullopt;
    return state().files.value(path);
  }

  bool is_dir(const QString& path) {
    if (path == QLatin1String("/data/local/tmp") || path == QLatin1String("/data/local/tmp/"))
      return true;
    const QString prefix = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    QMutexLocker lock(&state().mutex);
    for (auto it = state().files.cbegin(); it != state().files.cend(); ++it)
      if (it.key().startsWith(prefix)) return true;
    return false;
  }

  void stat_v1(const QString& path) {
    const std::optional<QByteArray> f = file(path);
    if (f) {
      send("STAT" + word(FILE_MODE) + word(quint32(f->size())) + word(MTIME));
    } else if (is_dir(path)) {
      send("STAT" + word(DIR_MODE) + word(4096) + word(MTIME));
    } else {
      send("STAT" + word(0) + word(0) + word(0));  // mode 0: nothing there
    }
  }

  void stat_v2(const QByteArray& id, const QString& path) {
    const std::optional<QByteArray> f = file(path);
    const bool dir = !f && is_dir(path);
    const quint32 error = f || dir ? 0 : ENOENT_CODE;
    const quint32 mode = f ? FILE_MODE : dir ? DIR_MODE : 0;
    const quint64 size = f ? quint64(f->size()) : dir ? 4096 : 0;
    const quint64 time = error ? 0 : MTIME;
    send(id + word(error) + word64(error ? 0 : 1) + word64(error ? 0 : 2) + word(mode) +
         word(error ? 0 : 1) + word(0) + word(0) + word64(size) + word64(time) + word64(time) +
         word64(time));
  }

  void receive(const QString& path) {
    const std::optional<QByteArray> f = file(path);
    if (!f) {
      fail(QStringLiteral("open failed: No such file or directory"));
      return;
    }
    FakeTablet::PullBreak how;
    {
      QMutexLocker lock(&state().mutex);
      how = state().pull_break;
    }
    const qsizetype end = how == FakeTablet::PullBreak::None ? f->size() : f->size() / 2;
    QByteArray body;
    for (qsizetype at = 0; at < end; at += SYNC_CHUNK) {
      const QByteArray chunk = f->mid(at, std::min(SYNC_CHUNK, end - at));
      body += "DATA" + word(quint32(chunk.size())) + chunk;
    }
    switch (how) {
      case FakeTablet::PullBreak::None:
        send(body + "DONE" + word(MTIME));
        break;
      case FakeTablet::PullBreak::Fail:
        send(body);
        fail(QStringLiteral("read failed: I/O error"));
        break;
      case FakeTablet::PullBreak::Drop:
        send(body);
        drop_after_sent();
        break;
    }
  }

  void fail(const QString& message) {
    const QByteArray text = message.toUtf8();
    send("FAIL" + word(quint32(text.size())) + text);
  }

  QByteArray buffer_;
  bool sending_ = false;
  QString send_path_;
  QByteArray send_data_;
};

void Link::open(quint32 remote, const QByteArray& data) {
  // The name ends with a NUL; abb's arguments are separated by NULs too.
  QByteArray name = data;
  while (name.endsWith('\0')) name.chop(1);
  const QString service = QString::fromUtf8(name);
  {
    QMutexLocker lock(&state_->mutex);
    state_->services << service;
  }
  const Android version = android();
  const bool modern = version != Android::V6;
  const quint32 local = next_id_++;
  std::unique_ptr<Service> s;
  const qsizetype colon = service.indexOf(QLatin1Char(':'));
  const QString kind = service.left(colon);
  const QString rest = colon < 0 ? QString() : service.mid(colon + 1);
  const auto route = [](const QString& prefix, const QStringList& argv) {
    // "exec:cmd package install", "abb_exec:package install", "shell:pm install"
    qsizetype words = 1;
    if (argv.value(0) == QLatin1String("cmd")) words = 3;
    if (argv.value(0) == QLatin1String("pm") || argv.value(0) == QLatin1String("package"))
      words = 2;
    return prefix + QLatin1Char(':') + argv.mid(0, words).join(QLatin1Char(' '));
  };
  if (kind == QLatin1String("shell")) {
    const QStringList argv = shell_words(rest);
    s = std::make_unique<CommandService>(
        *this, local, remote, argv,
        modern ? CommandService::Framing::Merged : CommandService::Framing::Terminal,
        route(QStringLiteral("shell"), argv));
  } else if (kind.startsWith(QLatin1String("shell,")) && modern) {
    const bool v2 = kind.split(QLatin1Char(',')).contains(QStringLiteral("v2"));
    const QStringList argv = shell_words(rest);
    s = std::make_unique<CommandService>(
        *this, local, remote, argv,
        v2 ? CommandService::Framing::ShellV2 : CommandService::Framing::Merged,
        route(QStringLiteral("shell"), argv));
  } else if (kind == QLatin1String("exec")) {
    const QStringList argv = shell_words(rest);
    s = std::make_unique<CommandService>(*this, local, remote, argv, CommandService::Framing::Raw,
                                         route(QStringLiteral("exec"), argv));
  } else if (kind == QLatin1String("abb_exec") && version == Android::V12) {
    const QStringList argv = rest.split(QLatin1Char('\0'), Qt::SkipEmptyParts);
    s = std::make_unique<CommandService>(*this, local, remote, argv, CommandService::Framing::Raw,
                                         route(QStringLiteral("abb_exec"), argv));
  } else if (kind == QLatin1String("sync")) {
    s = std::make_unique<SyncService>(*this, local, remote);
  }
  if (!s) {
    send_packet(A_CLSE, 0, remote);  // no such service on this tablet
    return;
  }
  send_packet(A_OKAY, local, remote);
  Service& started = *s;
  streams_.emplace(local, std::move(s));
  started.start();
}

// Runs `fn` on the tablet's thread and waits for it.
template <class Fn>
void on_tablet(const std::shared_ptr<State>& state, Fn fn) {
  QMetaObject::invokeMethod(state->anchor, fn, Qt::BlockingQueuedConnection);
}

QList<Link*> links(const std::shared_ptr<State>& state) {
  QList<Link*> out;
  for (QObject* child : state->home->children())
    if (child->objectName() == LINK_NAME) out << static_cast<Link*>(child);
  return out;
}

}  // namespace

// ---- FakeTablet ----

FakeTablet::FakeTablet(Android android, const QString& model)
    : android_(android), state_(std::make_shared<State>()) {
  state_->android = android;
  state_->model = model;
  thread_ = new QThread;
  thread_->setObjectName(QStringLiteral("fake tablet"));
  state_->anchor = new QObject;
  state_->anchor->moveToThread(thread_);
  thread_->start();
  const std::shared_ptr<State> state = state_;
  on_tablet(state_, [this, state] {
    state->home = new QObject;
    state->server = new QTcpServer(state->home);
    if (!state->server->listen(QHostAddress::LocalHost, 0)) return;
    port_ = state->server->serverPort();
    QObject::connect(state->server, &QTcpServer::newConnection, state->home, [state] {
      while (QTcpSocket* socket = state->server->nextPendingConnection()) {
        auto* link = new Link(socket, state);
        link->setParent(state->home);
      }
    });
  });
  if (port_ == 0) {
    shut_down();
    throw std::runtime_error("the fake tablet cannot listen on the loopback");
  }
}

FakeTablet::~FakeTablet() {
  shut_down();
}

void FakeTablet::shut_down() {
  if (!thread_) return;
  const std::shared_ptr<State> state = state_;
  on_tablet(state_, [state] {
    delete state->home;  // every connection with it
    state->home = nullptr;
    state->server = nullptr;
  });
  thread_->quit();
  thread_->wait();
  delete state_->anchor;  // a plain object, and its thread has ended
  state_->anchor = nullptr;
  delete thread_;
  thread_ = nullptr;
}

QString FakeTablet::serial() const {
  return QStringLiteral("127.0.0.1:%1").arg(port_);
}

void FakeTablet::add_package(const QString& name, const QList<QPair<QString, QByteArray>>& apks) {
  QMutexLocker lock(&state_->mutex);
  QStringList paths;
  for (const auto& [path, bytes] : apks) {
    paths << path;
    state_->files.insert(path, bytes);
  }
  state_->packages.append({name, paths});
}

void FakeTablet::set_authorized(bool authorized) {
  {
    QMutexLocker lock(&state_->mutex);
    state_->authorized = authorized;
  }
  if (!authorized) return;
  const std::shared_ptr<State> state = state_;
  on_tablet(state_, [state] {
    for (Link* link : links(state)) link->authorize();
  });
}

void FakeTablet::set_accounts(bool accounts) {
  QMutexLocker lock(&state_->mutex);
  state_->accounts = accounts;
}

void FakeTablet::set_device_owner(const std::optional<QString>& component) {
  QMutexLocker lock(&state_->mutex);
  state_->owner = component;
}

void FakeTablet::refuse_installs(const QString& failure) {
  QMutexLocker lock(&state_->mutex);
  state_->refusal = failure;
}

void FakeTablet::hang_installs(bool hang) {
  QMutexLocker lock(&state_->mutex);
  state_->hang = hang;
}

void FakeTablet::set_work_ms(int ms) {
  QMutexLocker lock(&state_->mutex);
  state_->work_ms = ms;
}

void FakeTablet::break_pulls(PullBreak how) {
  QMutexLocker lock(&state_->mutex);
  state_->pull_break = how;
}

void FakeTablet::unplug() {
  const std::shared_ptr<State> state = state_;
  on_tablet(state_, [state] {
    state->server->close();
    for (Link* link : links(state)) link->drop();
  });
}

QList<FakeTablet::Install> FakeTablet::installs() const {
  QMutexLocker lock(&state_->mutex);
  return state_->installs;
}

std::optional<QString> FakeTablet::device_owner() const {
  QMutexLocker lock(&state_->mutex);
  return state_->owner;
}

QStringList FakeTablet::services() const {
  QMutexLocker lock(&state_->mutex);
  return state_->services;
}

// ---- RealAdb ----

quint16 free_loopback_port() {
#ifdef Q_OS_UNIX
  // Not one the system hands out for port 0 (its range starts above this one), so no socket of
  // any program takes it by chance before the adb server binds it; and a lock file held until
  // this process ends keeps every other test on the machine, of any checkout, off it meanwhile.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = 20000 + int(QRandomGenerator::global()->bounded(12000));
    const QByteArray lock =
        QFile::encodeName(QDir::temp().filePath(QStringLiteral("vek-test-port-%1.lock").arg(port)));
    const int fd = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    QTcpServer probe;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && probe.listen(QHostAddress::LocalHost, quint16(port)))
      return quint16(port);  // the descriptor stays open: the lease lasts as long as the process
    ::close(fd);
  }
  return 0;
#else
  QTcpServer probe;
  return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
#endif
}

namespace {

std::optional<QByteArray> take_env(const char* name) {
  if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
  return qgetenv(name);
}

void put_back_env(const char* name, const std::optional<QByteArray>& value) {
  if (value)
    qputenv(name, *value);
  else
    qunsetenv(name);
}

// The processes of an adb server listening on this port (it runs as "adb -L tcp:{port} ...").
QList<qint64> server_pids(quint16 port) {
  QList<qint64> pids;
#ifdef Q_OS_UNIX
  const QByteArray listen = "tcp:" + QByteArray::number(port);
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool number = false;
    const qint64 pid = entry.toLongLong(&number);
    if (!number) continue;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly)) continue;
    const QList<QByteArray> args = cmdline.readAll().split('\0');
    if (!args.isEmpty() && args[0].endsWith("adb") && args.contains("-L") &&
        args.contains(listen) && process_alive(pid))
      pids << pid;
  }
#else
  Q_UNUSED(port);
#endif
  return pids;
}

// Where a server's key is kept for the next test: a server makes itself an RSA key at its first
// start in a new home folder, which costs a good part of a test on a busy machine.
QString saved_keys() {
#ifdef VEK_BINARY_DIR
  return QStringLiteral(VEK_BINARY_DIR "/test-adb-keys");
#else
  return {};
#endif
}

const QStringList KEY_FILES{QStringLiteral("adbkey"), QStringLiteral("adbkey.pub")};

void reuse_saved_key(const QString& android_dir) {
  const QString saved = saved_keys();
  for (const QString& name : KEY_FILES)
    if (saved.isEmpty() || !QFileInfo::exists(QDir(saved).filePath(name))) return;
  for (const QString& name : KEY_FILES)
    QFile::copy(QDir(saved).filePath(name), QDir(android_dir).filePath(name));
}

// Tests run side by side: the pair is written beside and renamed into place in one step, and
// the first pair saved stays.
void save_key(const QString& android_dir) {
  const QString saved = saved_keys();
  if (saved.isEmpty() || QFileInfo::exists(saved)) return;
  const QString staging = saved + QStringLiteral(".%1").arg(QCoreApplication::applicationPid());
  QDir().mkpath(staging);
  bool copied = true;
  for (const QString& name : KEY_FILES)
    copied = copied && QFile::copy(QDir(android_dir).filePath(name), QDir(staging).filePath(name));
  if (!copied || !QDir().rename(staging, saved)) QDir(staging).removeRecursively();
}

}  // namespace

bool RealAdb::available() {
  return QFileInfo(program()).isExecutable();
}

QString RealAdb::program() {
  return QStringLiteral("/usr/bin/adb");
}

RealAdb::RealAdb() {
  port_ = free_loopback_port();
  if (port_ == 0 || !home_.isValid()) throw std::runtime_error("no port or folder for adb");
  previous_port_ = take_env("ANDROID_ADB_SERVER_PORT");
  previous_home_ = take_env("HOME");
  qputenv("ANDROID_ADB_SERVER_PORT", QByteArray::number(port_));
  qputenv("HOME", QFile::encodeName(home_.path()));
  QDir(home_.path()).mkpath(QStringLiteral(".android"));
  reuse_saved_key(QDir(home_.path()).filePath(QStringLiteral(".android")));
  previous_location_ = adb::adb_location();
  adb::set_adb_location(program());
}

RealAdb::~RealAdb() {
  QProcess kill;
  kill.start(program(), {QStringLiteral("kill-server")});
  kill.waitForFinished(10000);
  QElapsedTimer clock;
  clock.start();
  while (!server_pids(port_).isEmpty() && clock.elapsed() < 5000) QThread::msleep(20);
#ifdef Q_OS_UNIX
  // Only a server on this test's own port, which this test started, is ever ended here.
  for (const qint64 pid : server_pids(port_)) ::kill(pid_t(pid), SIGKILL);
#endif
  save_key(QDir(home_.path()).filePath(QStringLiteral(".android")));
  adb::set_adb_location(previous_location_);
  put_back_env("ANDROID_ADB_SERVER_PORT", previous_port_);
  put_back_env("HOME", previous_home_);
}

Result<adb::Output> RealAdb::connect(const FakeTablet& tablet) {
  Result<adb::Output> r = adb::run_adb({QStringLiteral("connect"), tablet.serial()}, {}, 20);
  // The first command starts the server; when it could not (its port was taken after all), no
  // tablet is joined to it yet and the server moves to another port.
  for (int attempt = 0; !r && attempt < 3 && server_pids(port_).isEmpty(); ++attempt) {
    std::fprintf(stderr, "adb on port %u did not start (%s); trying another port\n", unsigned(port_),
                 qPrintable(r.error()));
    const quint16 other = free_loopback_port();
    if (other == 0) break;
    port_ = other;
    qputenv("ANDROID_ADB_SERVER_PORT", QByteArray::number(port_));
    r = adb::run_adb({QStringLiteral("connect"), tablet.serial()}, {}, 20);
  }
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 5000) {
    const QString state = state_of(tablet.serial());
    if (state == QLatin1String("device") || state == QLatin1String("unauthorized")) break;
    QThread::msleep(20);
  }
  return r;
}

QString RealAdb::state_of(const QString& serial) {
  const Result<adb::Output> r = adb::run_adb({QStringLiteral("devices")}, {}, 20);
  if (!r) return {};
  for (const QString& line : r->out.split(QLatin1Char('\n'))) {
    const QStringList fields = line.split(QLatin1Char('\t'));
    if (fields.size() == 2 && fields[0] == serial) return fields[1].trimmed();
  }
  return {};
}

}  // namespace vek::test

#pragma once

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStringList>
#include <QTemporaryDir>

#include "firmware/esptool.h"

namespace vek::test {

// Points the tool at the fake esptool for the life of this object and scripts its answers.
class FakeEsptool {
 public:
  FakeEsptool() {
    qputenv("VEK_FAKE_ESPTOOL_STATE", path("state.json").toUtf8());
    firmware::set_esptool_program(QStringLiteral(VEK_FAKE_ESPTOOL));
    set({});
  }
  ~FakeEsptool() {
    qunsetenv("VEK_FAKE_ESPTOOL_STATE");
    firmware::set_esptool_program(QString());
  }
  FakeEsptool(const FakeEsptool&) = delete;
  FakeEsptool& operator=(const FakeEsptool&) = delete;

  // Keys: chip, mode, fail_at, step_ms, write_ms, hold, hold_write, hold_at, unplug_at, mac
  // (see the fake's own notes). Replaces what every port was told.
  void set(QJsonObject state) {
    state.insert(QStringLiteral("log"), path(QStringLiteral("runs.jsonl")));
    state.insert(QStringLiteral("written"), path(QStringLiteral("written.jsonl")));
    state_ = state;
    save();
  }
  // Keys for one port only, over the shared ones; the other ports keep theirs.
  void set_port(const QString& port, const QJsonObject& keys) {
    QJsonObject ports = state_.value(QStringLiteral("ports")).toObject();
    ports.insert(port, keys);
    state_.insert(QStringLiteral("ports"), ports);
    save();
  }

  // The JSON record of every run so far: {"args": [...], "no_color": "..."}.
  QList<QJsonObject> runs() const {
    QList<QJsonObject> out;
    QFile f(path(QStringLiteral("runs.jsonl")));
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n'))
      if (!line.trimmed().isEmpty()) out << QJsonDocument::fromJson(line).object();
    return out;
  }
  QList<QStringList> run_args() const {
    QList<QStringList> out;
    for (const QJsonObject& run : runs()) {
      QStringList args;
      for (const QJsonValue& v : run.value(QStringLiteral("args")).toArray()) args << v.toString();
      out << args;
    }
    return out;
  }

  // The SHA-256 (hex) of each file written, by port, in the order the writes ended.
  QList<QPair<QString, QString>> written() const {
    QList<QPair<QString, QString>> out;
    QFile f(path(QStringLiteral("written.jsonl")));
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
      if (line.trimmed().isEmpty()) continue;
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      out.append({o.value(QStringLiteral("port")).toString(),
                  o.value(QStringLiteral("sha256")).toString()});
    }
    return out;
  }

  // The process id of each run so far, in the order they started.
  QList<qint64> pids() const {
    QList<qint64> out;
    for (const QJsonObject& run : runs()) out << run.value(QStringLiteral("pid")).toInteger();
    return out;
  }

  QString path(const QString& name) const { return dir_.filePath(name); }
  // Creates an empty file (for the hold keys).
  QString touch(const QString& name) {
    QFile f(path(name));
    f.open(QIODevice::WriteOnly);
    return f.fileName();
  }

 private:
  // Replaced whole, so that a run starting meanwhile reads the old state or the new one.
  void save() {
    QSaveFile f(path(QStringLiteral("state.json")));
    if (f.open(QIODevice::WriteOnly)) {
      f.write(QJsonDocument(state_).toJson(QJsonDocument::Compact));
      f.commit();
    }
  }

  QTemporaryDir dir_;
  QJsonObject state_;
};

}  // namespace vek::test

#pragma once

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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

  // Keys: chip, mode, fail_at, step_ms, hold, hold_write, hold_at (see the fake's own notes).
  void set(QJsonObject state) {
    state.insert(QStringLiteral("log"), path(QStringLiteral("runs.jsonl")));
    QFile f(path(QStringLiteral("state.json")));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
      f.write(QJsonDocument(state).toJson(QJsonDocument::Compact));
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

  QString path(const QString& name) const { return dir_.filePath(name); }
  // Creates an empty file (for the hold keys).
  QString touch(const QString& name) {
    QFile f(path(name));
    f.open(QIODevice::WriteOnly);
    return f.fileName();
  }

 private:
  QTemporaryDir dir_;
};

}  // namespace vek::test

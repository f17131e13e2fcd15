#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QThread>
#include <functional>

#include "dialogs.h"

namespace vek::test {

// Processes events until `done` holds or `timeout_ms` passes; returns whether it held.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000);

// Waits until no worker started by start_worker is running, processing events meanwhile.
bool wait_for_workers(int timeout_ms = 10000);

// Answers message boxes and remembers what was shown.
class DialogRecorder : public dialogs::Handler {
 public:
  struct Shown {
    QString kind;  // warning, error, info, question
    QString title;
    QString text;
  };
  QList<Shown> shown;
  bool answer = true;  // reply to yes/no questions

  void warning(QWidget*, const QString& title, const QString& text) override {
    shown.append({QStringLiteral("warning"), title, text});
  }
  void error(QWidget*, const QString& title, const QString& text) override {
    shown.append({QStringLiteral("error"), title, text});
  }
  void info(QWidget*, const QString& title, const QString& text) override {
    shown.append({QStringLiteral("info"), title, text});
  }
  bool ask_yes_no(QWidget*, const QString& title, const QString& text) override {
    shown.append({QStringLiteral("question"), title, text});
    return answer;
  }
};

// The recorder installed for every test program (no real box ever blocks a test).
DialogRecorder& dialogs();

// This test program's private data folder (XDG_DATA_HOME points into it).
QString data_home();

}  // namespace vek::test

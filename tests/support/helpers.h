#pragma once

#include "core_helpers.h"
#include "dialogs.h"

namespace vek::test {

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

}  // namespace vek::test

#pragma once

#include <QObject>
#include <QSettings>
#include <functional>
#include <stdexcept>
#include <utility>

#include "core_helpers.h"
#include "dialogs.h"
#include "preferences.h"

namespace vek::test {

// The descendant of `parent` with that object name and type. A missing one fails the test
// (GoogleTest reports the exception) instead of handing it a null pointer.
template <class T>
T* child(const QObject* parent, const QString& name) {
  T* found = parent->findChild<T*>(name);
  if (!found) throw std::runtime_error("no child named " + name.toStdString());
  return found;
}

// Makes the next window's start a first start.
inline void forget_window_place() {
  QSettings settings(preferences::settings_path(), QSettings::IniFormat);
  settings.remove("window");
}

// Answers message boxes and remembers what was shown.
class DialogRecorder : public dialogs::Handler {
 public:
  struct Shown {
    QString kind;  // warning, error, info, question
    QString title;
    QString text;
    bool no_by_default = false;  // questions: No is the default button
  };
  QList<Shown> shown;
  bool answer = true;  // reply to yes/no questions
  QStringList refuse;  // titles of questions answered No whatever `answer` says
  // Runs once, while the next yes/no question is open and before it is answered: a real
  // question runs its own event loop, and the bench goes on meanwhile.
  std::function<void()> while_asked;

  void warning(QWidget*, const QString& title, const QString& text) override {
    shown.append({QStringLiteral("warning"), title, text});
  }
  void error(QWidget*, const QString& title, const QString& text) override {
    shown.append({QStringLiteral("error"), title, text});
  }
  void info(QWidget*, const QString& title, const QString& text) override {
    shown.append({QStringLiteral("info"), title, text});
  }
  bool ask_yes_no(QWidget*, const QString& title, const QString& text,
                  bool no_by_default) override {
    shown.append({QStringLiteral("question"), title, text, no_by_default});
    if (auto meanwhile = std::exchange(while_asked, {})) meanwhile();
    return answer && !refuse.contains(title);
  }
};

// The recorder installed for every test program (no real box ever blocks a test).
DialogRecorder& dialogs();

}  // namespace vek::test

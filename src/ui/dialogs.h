#pragma once

#include <QString>

class QWidget;

// Message boxes go through here, so that tests can answer them.
namespace vek::dialogs {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void info(QWidget* parent, const QString& title, const QString& text) = 0;
  // `no_by_default`: No is the button Enter presses.
  virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                          bool no_by_default) = 0;
};

// Replaces the real message boxes; nullptr restores them.
void set_handler(Handler* handler);

void warning(QWidget* parent, const QString& title, const QString& text);
void error(QWidget* parent, const QString& title, const QString& text);
void info(QWidget* parent, const QString& title, const QString& text);
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                bool no_by_default = false);

}  // namespace vek::dialogs

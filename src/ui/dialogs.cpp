/*
 * Sends every message box request through one replaceable handler. The free functions ask
 * current() on each call, which picks the handler set last or, when that is null, the real Qt
 * boxes.
 */
#include "dialogs.h"

#include <QMessageBox>

namespace vek::dialogs {

namespace {

class MessageBoxes : public Handler {
 public:
  void warning(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::warning(parent, title, text);
  }
  void error(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::critical(parent, title, text);
  }
  void info(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::information(parent, title, text);
  }
  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                  bool no_by_default) override {
    // Blocks in its own event loop until answered, so other events may change the caller's state
    // meanwhile. Any result but Yes counts as false.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                 no_by_default ? QMessageBox::No : QMessageBox::Yes) ==
           QMessageBox::Yes;
  }
};

// Not owned: a handler must outlive its use here, until another or null is set.
Handler* g_handler = nullptr;

Handler& current() {
  // Built on the first call and kept, so the returned reference stays valid.
  static MessageBoxes real;
  return g_handler ? *g_handler : real;
}

}  // namespace

void set_handler(Handler* handler) {
  g_handler = handler;
}

void warning(QWidget* parent, const QString& title, const QString& text) {
  current().warning(parent, title, text);
}
void error(QWidget* parent, const QString& title, const QString& text) {
  current().error(parent, title, text);
}
void info(QWidget* parent, const QString& title, const QString& text) {
  current().info(parent, title, text);
}
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool no_by_default) {
  return current().ask_yes_no(parent, title, text, no_by_default);
}

}  // namespace vek::dialogs

#pragma once

// The window's questions answered Yes and its messages passed over: a benchmark measures a
// bench nobody sits at (the Device Owner's box asks first).
#include "dialogs.h"

namespace bench {

struct YesToAll : vek::dialogs::Handler {
  void warning(QWidget*, const QString&, const QString&) override {}
  void error(QWidget*, const QString&, const QString&) override {}
  void info(QWidget*, const QString&, const QString&) override {}
  bool ask_yes_no(QWidget*, const QString&, const QString&, bool) override { return true; }
};

}  // namespace bench

#pragma once

#include <QString>

#include "adb.h"

// Judging the tablet's answer to `dpm set-device-owner`.
namespace vek::dpc {

// The text that is judged and logged for one tablet: the output, or the error output when
// the output is empty; adb's sentence when the run could not end on its own.
QString answer_text(const Result<adb::Output>& run);

// Whether the answer means the app is now the device owner. Tablets before Android 7 end
// `adb shell` with 0 whatever dpm did, and dpm prints its usage (full of "set-...") with 0 for
// an unknown receiver, so an answer that names an error, an exception or a refusal fails
// whatever the exit code; otherwise "Success" or "set" with exit code 0 counts as done.
bool activated(int code, const QString& output);

}  // namespace vek::dpc

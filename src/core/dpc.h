#pragma once

#include <QString>
#include <optional>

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

// Whether dpm refused because the tablet already has a device owner (whichever app it is):
// "... device owner is already set." on Android 7 and later, "... already has a device owner"
// before.
bool owner_already_set(const QString& output);

// The device owner's receiver named by `dumpsys device_policy` (the "admin=" line under
// "Device Owner:"), as "package/receiver", or nothing when the dump names none.
std::optional<QString> device_owner(const QString& dump);

// Whether two components name the same receiver: "p/.Name" is short for "p/p.Name".
bool same_component(const QString& a, const QString& b);

// The component `dpm set-device-owner` is given in a command ("dpm set-device-owner p/r").
QString component_of(const QString& dpc_command);

}  // namespace vek::dpc

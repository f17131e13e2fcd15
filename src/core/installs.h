#pragma once

#include <QString>
#include <optional>

#include "adb.h"
#include "manifest.h"
#include "result.h"

// Where the tablet app comes from and whether an `adb install` really installed it.
namespace vek::installs {

// The word `adb install` prints on success.
inline const QString SUCCESS_MARKER = QStringLiteral("Success");
// The failure message when adb printed nothing at all.
inline const QString UNKNOWN_FAILURE = QStringLiteral("adb reported no output");

// The failure's message is the text shown after "  Failed: "; when adb could not run to its
// end, the failure is adb's own, detail and all.
struct InstallOutcome {
  Status verdict;
  QString output = {};  // adb's trimmed standard output, on success
  bool ok() const { return verdict.ok(); }
  // The output on success, the failure's message otherwise.
  QString message() const { return ok() ? output : verdict.error(); }
};

// The APK's address from the product's manifest entry, or nothing to install.
std::optional<QString> resolve_apk_url(const std::optional<manifest::ReleaseEntry>& entry);

// Success needs both exit code 0 and "Success" in the output; either alone is a failure.
InstallOutcome classify_install(int code, const QString& stdout_text, const QString& stderr_text);

// The same for a run of adb, captured or streamed (both channels in one): a run that could not
// end on its own (adb missing, timed out, crashed) is a failure that says so in adb's sentence.
InstallOutcome classify_install(const Result<adb::Output>& run);
InstallOutcome classify_install(const Result<adb::StreamOutput>& run);

}  // namespace vek::installs

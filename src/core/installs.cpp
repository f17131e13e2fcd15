/*
 * Boils an adb run down to exit code and text for one shared classifier, and picks the APK address
 * from a manifest entry.
 */
#include "installs.h"

namespace vek::installs {

std::optional<QString> resolve_apk_url(const std::optional<manifest::ReleaseEntry>& entry) {
  if (!entry) return std::nullopt;
  // Trimmed first, so an address of spaces alone counts as none.
  const QString url = entry->url.trimmed();
  if (url.isEmpty()) return std::nullopt;
  return url;
}

InstallOutcome classify_install(int code, const QString& stdout_text, const QString& stderr_text) {
  const QString out = stdout_text.trimmed();
  const QString err = stderr_text.trimmed();
  if (code == 0 && out.contains(SUCCESS_MARKER, Qt::CaseSensitive)) return {{}, out};
  // Exit code 0 without the marker also lands here; error text outranks standard output as the
  // reason.
  if (!err.isEmpty()) return {fail(err)};
  if (!out.isEmpty()) return {fail(out)};
  return {fail(UNKNOWN_FAILURE)};
}

InstallOutcome classify_install(const Result<adb::Output>& run) {
  if (!run) return {run.failure()};
  return classify_install(run->code, run->out, run->err);
}

InstallOutcome classify_install(const Result<adb::StreamOutput>& run) {
  if (!run) return {run.failure()};
  // With no separate error text, a failure quotes the whole streamed output.
  return classify_install(run->code, run->output, {});
}

}  // namespace vek::installs

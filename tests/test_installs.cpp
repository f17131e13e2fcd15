/*
 * Checks two small decisions around an install: which address to download from, and whether a
 * finished or failed adb run counts as installed and with what message. The tests are plain calls
 * with fixed input and need no device or server. The classifier is tried first with raw exit code
 * and texts, then with the results of both kinds of adb runner.
 */
#include <gtest/gtest.h>

#include "installs.h"

using vek::installs::classify_install;
using vek::installs::resolve_apk_url;
using vek::manifest::ReleaseEntry;

TEST(ResolveApkUrl, EntryOrNothingToInstall) {
  // A missing entry gives no address instead of an empty one, so callers have a single case to
  // test for.
  EXPECT_EQ(resolve_apk_url(std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_apk_url(ReleaseEntry{"  https://blob/apk/a.apk \n", "1", {}, {}, {}}),
            QString("https://blob/apk/a.apk"));
  // Blank addresses are refused here too, not only by the manifest reader.
  EXPECT_EQ(resolve_apk_url(ReleaseEntry{" \t ", "1", {}, {}, {}}), std::nullopt);
}

// Success needs both exit code 0 and the exact word Success in the standard output; lower case
// does not count, nor does Success with exit code 1. A failure's message is the error text if it
// is not blank, otherwise the standard output, otherwise a fixed sentence, with outer white space
// trimmed.
TEST(ClassifyInstall, Table) {
  const struct {
    int code;
    const char* out;
    const char* err;
    bool ok;
    const char* message;
  } cases[] = {
      {0, "Performing Streamed Install\nSuccess\n", "", true,
       "Performing Streamed Install\nSuccess"},
      {0, "\n\n  Success  \n\n", "", true, "Success"},
      {0, "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]", "", false,
       "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]"},
      {1, "Success", "adb: device 'R58M' not found", false, "adb: device 'R58M' not found"},
      {1, "", "", false, "adb reported no output"},
      {0, "", "", false, "adb reported no output"},
      {0, "  \n ", " \t", false, "adb reported no output"},
      {0, "success", "", false, "success"},
      {0, "Performing Streamed Install", "\nsomething went wrong\n", false, "something went wrong"},
      {1, "Performing Streamed Install\nSuccess", "", false,
       "Performing Streamed Install\nSuccess"},
  };
  for (const auto& c : cases) {
    const auto outcome = classify_install(c.code, c.out, c.err);
    // The row's input is printed on failure, since the loop would otherwise not show which case
    // broke.
    EXPECT_EQ(outcome.ok(), c.ok) << c.code << " " << c.out << " | " << c.err;
    EXPECT_EQ(outcome.message(), c.message) << c.code << " " << c.out << " | " << c.err;
  }
}

// adb that could not run to its end is a failed install that says why in adb's own sentence,
// whichever runner was used; a run that ended is judged as above.
TEST(ClassifyInstall, RunsThatCouldNotEndFailWithAdbsSentence) {
  using vek::adb::Output;
  using vek::adb::StreamOutput;
  // These runs have no exit code or output to judge, so the runner's error has to pass through
  // unchanged.
  for (const QString& why :
       {QString("adb timed out after 300s"), QString("adb not found at adb")}) {
    const auto captured = classify_install(vek::Result<Output>(vek::fail(why)));
    EXPECT_FALSE(captured.ok());
    EXPECT_EQ(captured.message(), why);
    const auto streamed = classify_install(vek::Result<StreamOutput>(vek::fail(why)));
    EXPECT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.message(), why);
  }
  EXPECT_TRUE(classify_install(vek::Result<Output>(Output{0, "Success", ""})).ok());
  // A streamed run carries an exit code and one combined text, so that text becomes the message
  // when the install fails.
  const auto refused = classify_install(
      vek::Result<StreamOutput>(StreamOutput{1, "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]"}));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]");
}

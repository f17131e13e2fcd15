#include <gtest/gtest.h>

#include "installs.h"

using vek::installs::classify_install;
using vek::installs::resolve_apk_url;
using vek::manifest::ReleaseEntry;

TEST(ResolveApkUrl, EntryOrNothingToInstall) {
  EXPECT_EQ(resolve_apk_url(std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_apk_url(ReleaseEntry{"  https://blob/apk/a.apk \n", "1", {}, {}, {}}),
            QString("https://blob/apk/a.apk"));
  // Blank addresses are refused here too, not only by the manifest reader.
  EXPECT_EQ(resolve_apk_url(ReleaseEntry{" \t ", "1", {}, {}, {}}), std::nullopt);
}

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
      {1, "", "adb timed out after 300s", false, "adb timed out after 300s"},
      {0, "success", "", false, "success"},
      {0, "Performing Streamed Install", "\nsomething went wrong\n", false, "something went wrong"},
      {1, "Performing Streamed Install\nSuccess", "", false,
       "Performing Streamed Install\nSuccess"},
      {-1, "", "adb not found at adb", false, "adb not found at adb"},
  };
  for (const auto& c : cases) {
    const auto outcome = classify_install(c.code, c.out, c.err);
    EXPECT_EQ(outcome.ok, c.ok) << c.code << " " << c.out << " | " << c.err;
    EXPECT_EQ(outcome.message, c.message) << c.code << " " << c.out << " | " << c.err;
  }
}

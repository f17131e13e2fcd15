/*
 * Follows an update from the decision to offer it, through the manifest request, to the download,
 * checking and start of the installer. The plain tests call the updater's functions with
 * ready-made values, while the two fixtures serve manifests and installers from a local BlobStore.
 * Endpoints and platform hooks are process-wide state, so each fixture sets them before a test and
 * replaces them afterwards. Prompts and many log entries are compared word for word, so a change
 * of wording in the updater has to be made here too.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>

#include "config.h"
#include "core_helpers.h"
#include "fakes/blob_store.h"
#include "paths.h"
#include "updater.h"

using vek::manifest::ReleaseEntry;
using vek::test::BlobAnswer;
using vek::test::BlobStore;
using vek::updater::Decision;
using vek::updater::Signer;

namespace {

// The address is fixed so that a test can tell whether decide() passed it on or left it out.
ReleaseEntry entry(const QString& version, QStringList notes = {}) {
  return ReleaseEntry{"https://x.example/u.exe", version, std::nullopt, std::nullopt, notes, {}};
}

// The changelogs differ, "w" against "m", so a test can see which entry was read. The
// three-argument arg() fills all places in one pass, so a percent sign inside the address is not
// taken for another place.
QByteArray tool_manifest(const char* windows_version, const char* macos_version,
                         const QString& url = "https://x.example/u.exe") {
  return QStringLiteral(R"({"windows": {"url": "%1", "version": "%2", "changelog": ["w"]},
                           "macos": {"url": "%1", "version": "%3", "changelog": ["m"]}})")
      .arg(url, QString::fromLatin1(windows_version), QString::fromLatin1(macos_version))
      .toUtf8();
}

}  // namespace

// Versions compare number by number: 1.10.0 is above 1.4.2 because 10 is more than 4, though as
// text it would sort lower. Spaces around a version are ignored, but a suffix such as "-beta"
// makes it unreadable, and then it is not offered even with higher numbers.
TEST(UpdateDecision, OffersOnlyAStrictlyNewerReadableVersion) {
  struct Case {
    std::optional<ReleaseEntry> entry;
    bool offer;
  } cases[] = {
      {std::nullopt, false},    {entry("1.4.2"), false},      {entry("1.4"), false},
      {entry("1.3.9"), false},  {entry("1.5.0-beta"), false}, {entry("1.10.0"), true},
      {entry(" 1.4.3 "), true},
  };
  for (const Case& c : cases) {
    const Decision d = vek::updater::decide(c.entry, "1.4.2");
    EXPECT_EQ(d.should_offer, c.offer) << (c.entry ? c.entry->version.toStdString() : "none");
    // The entries turned down do carry an address, so empty fields here show that decide() copies
    // nothing from an entry it does not offer.
    if (!c.offer) {
      EXPECT_TRUE(d.version.isEmpty() && d.url.isEmpty() && d.changelog.isEmpty());
    }
  }
  const Decision d = vek::updater::decide(entry("1.10.0", {"a", "b"}), "1.4.2");
  EXPECT_EQ(d.version, "1.10.0");
  EXPECT_EQ(d.url, "https://x.example/u.exe");
  EXPECT_EQ(d.changelog, QStringList({"a", "b"}));
}

TEST(UpdateDecision, PromptText) {
  // Decision is filled by position: offer, version, address, changelog, digest. Reordering its
  // fields would change what these lists mean.
  Decision d{true, "1.5.0", "u", {}, {}};
  EXPECT_EQ(vek::updater::prompt_text(d),
            "Version 1.5.0 is available.\n\nInstall it now? The tool will close and reopen.");
  // An empty item still takes a line of its own, while an empty changelog, as above, leaves out
  // the whole block with its blank line.
  d.changelog = {"Faster flashing", ""};
  EXPECT_EQ(vek::updater::prompt_text(d),
            "Version 1.5.0 is available.\n\n  - Faster flashing\n  - \n\n"
            "Install it now? The tool will close and reopen.");
}

// Two limits keep the prompt short: 300 UTF-16 units for an item and 15 items for the list. In the
// straddling case the 299 letters are followed by a surrogate pair in units 300 and 301; a cut at
// 300 would split it, so the text ends after 299. With 5000 items, 15 are listed and the last line
// counts the other 4985.
TEST(UpdateDecision, PromptKeepsTheQuestionOnScreenWhateverTheChangelog) {
  const QString question = "\n\nInstall it now? The tool will close and reopen.";
  const QString long_item(300, 'x');
  // A character outside the BMP straddling the cut is kept whole or dropped whole.
  const QString straddling = QString(299, 'y') + QString::fromUtf8("\xF0\x9F\x94\xA5") + "z";
  QStringList fifteen, five_thousand;
  for (int i = 1; i <= 15; ++i) fifteen << QString::number(i);
  for (int i = 1; i <= 5000; ++i) five_thousand << QString::number(i);
  // Each line brings its own leading line break, so the cases below add just one more to get the
  // blank line after the version.
  QString fifteen_lines;
  for (int i = 1; i <= 15; ++i) fifteen_lines += "\n  - " + QString::number(i);

  struct Case {
    const char* name;
    QStringList changelog;
    QString notes;  // what stands between the version line and the question
  } cases[] = {
      {"300 characters stay whole", {long_item}, "\n\n  - " + long_item},
      {"301 are cut", {long_item + "!"}, "\n\n  - " + long_item + "..."},
      {"no half character", {straddling}, "\n\n  - " + QString(299, 'y') + "..."},
      {"15 items all shown", fifteen, "\n" + fifteen_lines},
      {"5000 items", five_thousand, "\n" + fifteen_lines + "\n  - ... and 4985 more"},
      {"one huge line", {QString(200000, 'z')}, "\n\n  - " + QString(300, 'z') + "..."},
  };
  for (const Case& c : cases) {
    const Decision d{true, "1.5.0", "u", c.changelog, {}};
    EXPECT_EQ(vek::updater::prompt_text(d), "Version 1.5.0 is available." + c.notes + question)
        << c.name;
  }
}

// The manifest is read from the store at /tools/release.json. The expected results need a build
// whose own version is at least 1.4.2 and below 1.5.0, so raising the tool's version means raising
// the numbers in these tests.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = vek::config::endpoints_for_base(store.base_url());
    vek::config::set_endpoints(e);
  }
  // Runs while the store still exists, so no later test is left with the address of a server that
  // is gone.
  void TearDown() override { vek::config::set_endpoints({}); }

  // One check as the window reads it (quiet: only an offer counts) or as Settings does.
  static QList<Decision> run_check(bool quiet) {
    const Decision d = vek::updater::check();
    // A failed check and a current build both end here as an empty list; reading by hand keeps
    // them apart through the decision's checked field.
    if (quiet && !d.should_offer) return {};
    return {d};
  }

  BlobStore store;
};

TEST_F(UpdateCheck, QuietReportsOnlyOffersByHandAlwaysOnce) {
  store.set_offline(true);
  EXPECT_TRUE(run_check(true).isEmpty());
  const QList<Decision> by_hand = run_check(false);
  ASSERT_EQ(by_hand.size(), 1);
  EXPECT_FALSE(by_hand[0].should_offer);

  store.set_offline(false);
  // Both entries carry the same version, so the result does not depend on which one this build
  // reads.
  store.set("/tools/release.json", BlobAnswer::json(tool_manifest("1.4.2", "1.4.2")));
  EXPECT_TRUE(run_check(true).isEmpty());
  EXPECT_EQ(run_check(false).size(), 1);
}

TEST_F(UpdateCheck, ByHandTellsAFailedCheckFromACurrentBuild) {
  struct Case {
    const char* name;
    std::optional<BlobAnswer> answer;  // nothing: offline
    bool failed;
  } cases[] = {
      {"offline", std::nullopt, true},
      {"404", BlobAnswer::error(404), true},
      {"not JSON", BlobAnswer::html("<html>maintenance</html>"), true},
      {"no entry for this build", BlobAnswer::json(R"({"windows": {"url": "u", "version": "9"}})"),
       true},
      {"current build", BlobAnswer::json(tool_manifest("1.4.2", "1.4.2")), false},
      {"newer build", BlobAnswer::json(tool_manifest("1.4.2", "1.5.0")), false},
  };
  for (const Case& c : cases) {
    // A case without an answer takes the store offline, and the next case with one brings it back,
    // so the order of the cases does not matter.
    store.set_offline(!c.answer);
    if (c.answer) store.set("/tools/release.json", *c.answer);
    const QList<Decision> by_hand = run_check(false);
    ASSERT_EQ(by_hand.size(), 1) << c.name;
    // should_offer is false for a failure and for a current build alike; checked is what separates
    // them.
    EXPECT_EQ(!by_hand[0].checked, c.failed) << c.name;
    if (c.failed) {
      EXPECT_FALSE(by_hand[0].should_offer) << c.name;
      EXPECT_TRUE(run_check(true).isEmpty()) << c.name;  // the quiet check stays silent
    }
  }
}

TEST_F(UpdateCheck, AsksForThisBuildsSlug) {
  // Linux and macOS both read the "macos" entry.
  store.set("/tools/release.json", BlobAnswer::json(tool_manifest("9.9.9", "1.5.0")));
  // Had the "windows" entry been read, the version would be 9.9.9 and the changelog "w".
  const QList<Decision> quiet = run_check(true);
  ASSERT_EQ(quiet.size(), 1);
  EXPECT_TRUE(quiet[0].should_offer);
  EXPECT_EQ(quiet[0].version, "1.5.0");
  EXPECT_EQ(quiet[0].changelog, QStringList{"m"});
  // The header makes HTTP caches on the way ask the server again, so a newly published manifest is
  // not hidden by an old copy.
  EXPECT_EQ(
      store.last_request_headers("/tools/release.json").contains({"Cache-Control", "no-cache"}),
      true);
}

TEST_F(UpdateCheck, EmptyManifestAddressMakesNoRequest) {
  auto e = vek::config::endpoints_for_base(store.base_url());
  // Just this one address is cleared. The store still holds a manifest with 9.9.9, so a request
  // sent by mistake would show up as an offer and in the count of gets.
  e.tool_manifest.clear();
  vek::config::set_endpoints(e);
  store.set("/tools/release.json", BlobAnswer::json(tool_manifest("9.9.9", "9.9.9")));
  EXPECT_TRUE(run_check(true).isEmpty());
  const QList<Decision> by_hand = run_check(false);
  ASSERT_EQ(by_hand.size(), 1);
  EXPECT_FALSE(by_hand[0].should_offer);
  EXPECT_EQ(store.gets("/tools/release.json"), 0);
}

// apply() with every outside effect recorded instead of carried out.
class ApplyUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before the first change, because platform() returns a reference to the shared object
    // that apply() reads.
    saved = vek::updater::platform();
    auto& p = vek::updater::platform();
    // Forces the Windows path, so these tests run the same on every system.
    p.os = vek::paths::Os::Windows;
    p.open_url = [this](const QString& url) {
      opened << url;
      return true;
    };
    p.start_detached = [this](const QString& program, const QStringList& args) {
      started << (QStringList{program} + args);
      return true;
    };
    // Unlike a real exit this returns, so apply() runs on to its end and the test can look at what
    // was recorded.
    p.exit_process = [this](int status) { exits << status; };
    // The path is ignored. A non-empty signature_problem makes the check fail with that text;
    // otherwise it succeeds and names signer, which a test can swap before calling apply().
    p.verify_signature = [this](const QString&) -> vek::Result<Signer> {
      if (!signature_problem.isEmpty()) return vek::fail(signature_problem);
      return signer;
    };
    // The same name as the default signer's, so a test that changes neither gets past the
    // publisher check.
    p.publisher = "Vek Bench Tools";
    vek::config::set_endpoints(vek::config::endpoints_for_base(store.base_url()));
    installer = QDir(vek::paths::user_data_root()).filePath("Vek_Provisioning_Tool_Update.exe");
    // The installer and its .etag file lie in the user data folder and outlive a test. Left in
    // place, they could turn the next test's download into a cache hit.
    QFile::remove(installer);
    QFile::remove(installer + ".etag");
  }
  void TearDown() override {
    // The hooks capture this fixture, so they must be gone before it is destroyed.
    vek::updater::platform() = saved;
    vek::config::set_endpoints({});
  }
  // Without a digest, the signature and the publisher alone decide whether the installer may
  // start.
  Decision offer(std::optional<QString> sha256 = std::nullopt) {
    return Decision{true, "1.5.0", store.url("/tools/setup.exe"), {}, sha256};
  }
  void apply(const Decision& d) {
    vek::updater::apply(d, [this](const QString& m, const QString& k) { log.append({m, k}); });
  }

  BlobStore store;
  vek::updater::Platform saved;
  QStringList opened;
  QList<QStringList> started;
  QList<int> exits;
  QString signature_problem;
  Signer signer{"Vek Bench Tools", QString(64, 'b')};
  QString installer;
  QList<QPair<QString, QString>> log;
};

TEST_F(ApplyUpdate, ElsewhereOpensTheDownloadPageOnly) {
  vek::updater::platform().os = vek::paths::Os::Other;
  store.set("/tools/setup.exe", BlobAnswer::file("EXE", "\"e1\""));
  apply(offer());
  EXPECT_EQ(opened, QStringList{vek::config::download_page_url()});
  EXPECT_TRUE(started.isEmpty());
  EXPECT_TRUE(exits.isEmpty());
  EXPECT_TRUE(log.isEmpty());
  // Neither a HEAD nor a GET reaches the store: the page is opened from the configured address,
  // not from the one in the decision.
  EXPECT_EQ(store.heads("/tools/setup.exe") + store.gets("/tools/setup.exe"), 0);
}

TEST_F(ApplyUpdate, WindowsStartsTheCheckedInstallerSilentlyAndEnds) {
  store.set("/tools/setup.exe", BlobAnswer::file("EXE-BYTES", "\"e1\""));
  // Given in upper case, so the comparison with the computed digest has to ignore case.
  const QString digest =
      QCryptographicHash::hash("EXE-BYTES", QCryptographicHash::Sha256).toHex().toUpper();
  apply(offer(digest));
  ASSERT_EQ(started.size(), 1);
  EXPECT_EQ(started[0],
            QStringList({installer, "/VERYSILENT", "/FORCECLOSEAPPLICATIONS", "/NORESTART"}));
  EXPECT_EQ(exits, QList<int>{0});
  ASSERT_FALSE(log.isEmpty());
  EXPECT_EQ(log.first(), qMakePair(QString("Connecting to download "
                                           "Vek_Provisioning_Tool_Update.exe..."),
                                   QString("dim")));
  EXPECT_EQ(log.last(), qMakePair(QString("Download complete: Vek_Provisioning_Tool_Update.exe"),
                                  QString("dim")));
  EXPECT_TRUE(opened.isEmpty());
}

TEST_F(ApplyUpdate, CachedInstallerWithUnchangedEtagIsReused) {
  store.set("/tools/setup.exe", BlobAnswer::file("EXE-BYTES", "\"e1\""));
  apply(offer());
  ASSERT_EQ(store.gets("/tools/setup.exe"), 1);
  // The records are emptied so that the checks below see the second run alone. The store's count
  // of gets goes on, so a total that is still 1 means nothing was downloaded again.
  log.clear();
  started.clear();
  exits.clear();
  apply(offer());
  EXPECT_EQ(store.gets("/tools/setup.exe"), 1);
  ASSERT_EQ(log.size(), 1);
  EXPECT_EQ(log[0],
            qMakePair(QString("Using cached Vek_Provisioning_Tool_Update.exe"), QString("dim")));
  EXPECT_EQ(started.size(), 1);
  EXPECT_EQ(exits, QList<int>{0});
}

TEST_F(ApplyUpdate, FailedDownloadKeepsTheToolOpen) {
  store.set("/tools/setup.exe", BlobAnswer::error(404));
  apply(offer());
  // Guards the lookups from the end of the log: the last three entries are the failed download,
  // the error and its cause.
  ASSERT_GE(log.size(), 4);
  EXPECT_EQ(
      log[log.size() - 3],
      qMakePair(QString("Download failed: Vek_Provisioning_Tool_Update.exe"), QString("dim")));
  EXPECT_EQ(log[log.size() - 2],
            qMakePair(QString("Could not download the update."), QString("error")));
  EXPECT_EQ(log.last(), qMakePair("  Could not download " + store.url("/tools/setup.exe") +
                                      ": the server answered with status 404.",
                                  QString("dim")));
  EXPECT_TRUE(started.isEmpty());
  EXPECT_TRUE(exits.isEmpty());
}

TEST_F(ApplyUpdate, UnverifiableInstallerIsNeverStarted) {
  store.set("/tools/setup.exe", BlobAnswer::file("EXE-BYTES", "\"e1\""));
  struct Case {
    QString signature_problem;
    // The second digest is well formed, with 64 hex digits, but is not that of EXE-BYTES.
    // Signature and publisher pass there, so the digest alone stops the start.
    std::optional<QString> sha256;
  } cases[] = {
      {"its signature is not valid (0x800b0100)", std::nullopt},
      {"", QString(64, 'a')},  // signed, but not the published file
  };
  for (const Case& c : cases) {
    signature_problem = c.signature_problem;
    log.clear();
    apply(offer(c.sha256));
    EXPECT_TRUE(started.isEmpty());
    EXPECT_TRUE(exits.isEmpty());
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.last().second, "error");
    EXPECT_TRUE(
        log.last().first.startsWith("The update could not be verified, so it was not "
                                    "started: "))
        << log.last().first.toStdString();
    // Nothing unverified stays behind to be taken as a cache hit later.
    EXPECT_FALSE(QFile::exists(installer));
    EXPECT_FALSE(QFile::exists(installer + ".etag"));
  }
}

TEST_F(ApplyUpdate, InstallerSignedBySomeoneElseIsNeverStarted) {
  store.set("/tools/setup.exe", BlobAnswer::file("EXE-BYTES", "\"e1\""));
  // Both name and thumbprint change, since a match on either would be enough to accept the signer.
  signer = {"Someone Else Ltd", QString(64, 'c')};
  apply(offer());
  EXPECT_TRUE(started.isEmpty());
  EXPECT_TRUE(exits.isEmpty());
  ASSERT_FALSE(log.isEmpty());
  EXPECT_EQ(log.last(),
            qMakePair(QString("The update could not be verified, so it was not started: it is "
                              "signed by \"Someone Else Ltd\", not by the expected publisher."),
                      QString("error")));
  EXPECT_FALSE(QFile::exists(installer));
}

TEST_F(ApplyUpdate, BuildWithoutAPublisherRefusesWithOneLine) {
  store.set("/tools/setup.exe", BlobAnswer::file("EXE-BYTES", "\"e1\""));
  // A publisher of spaces counts as not set, just like an empty one.
  for (const QString& unset : {QString(), QString("   ")}) {
    vek::updater::platform().publisher = unset;
    log.clear();
    apply(offer());
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0].second, "error");
    EXPECT_TRUE(log[0].first.contains("no update publisher configured"))
        << log[0].first.toStdString();
    EXPECT_TRUE(started.isEmpty());
    // The refusal comes before any request, so nothing is downloaded that could not be accepted
    // anyway.
    EXPECT_EQ(store.heads("/tools/setup.exe") + store.gets("/tools/setup.exe"), 0);
  }
}

TEST(UpdatePublisher, MatchesTheSubjectNameOrTheThumbprint) {
  const QString thumb = "3f" + QString(62, 'a');
  const Signer vek{"Vek Bench Tools", thumb};
  QString spaced;  // as the Windows certificate dialog shows it, direction mark included
  spaced += QChar(0x200E);
  // Gives "3F AA AA ... " in upper-case pairs. The mark in front is not white space, so trimming
  // alone would not remove it.
  for (int i = 0; i < thumb.size(); i += 2) spaced += thumb.mid(i, 2).toUpper() + " ";
  // A name must match whole and in the same case once outer spaces are gone. A thumbprint needs
  // all 64 digits, but case, spaces and the direction mark do not count.
  struct Case {
    QString expected;
    bool match;
  } cases[] = {
      {"Vek Bench Tools", true},
      {"  Vek Bench Tools ", true},
      {"vek bench tools", false},  // a name is taken as written
      {"Vek Bench", false},
      {"Vek Bench Tools Evil", false},
      {thumb, true},
      {thumb.toUpper(), true},
      {spaced, true},
      {QString(thumb).replace(0, 2, "3e"), false},
      {thumb.left(63), false},  // not a thumbprint, and not the name either
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vek::updater::publisher_matches(c.expected, vek), c.match)
        << c.expected.toStdString();
  // A signer without a readable name never matches an empty-looking rule.
  EXPECT_FALSE(vek::updater::publisher_matches("x", Signer{"", thumb}));
}

TEST(UpdatePublisher, TrustFailuresAreSaidInWords) {
  // These three codes share one explanation; a code without words of its own is shown in hex, as
  // the last check expects.
  for (quint32 offline : {0x800B010Eu, 0x80092013u, 0x80092012u})
    EXPECT_TRUE(vek::updater::trust_status_text(offline).contains("offline"));
  EXPECT_EQ(vek::updater::trust_status_text(0x800B0100u), "it is not signed");
  EXPECT_EQ(vek::updater::trust_status_text(0x12345678u),
            "its signature is not valid (0x12345678)");
}

// A digest is trimmed and turned to lower case, so 64 letters "A" between spaces become 64 letters
// "a". One that is too short, has a letter outside hex or is not a string counts as absent.
TEST(UpdateDecision, CarriesTheInstallersOptionalDigest) {
  const QString upper(64, 'A');
  struct Case {
    QJsonValue digest;
    std::optional<QString> expected;
  } cases[] = {
      {QJsonValue(QStringLiteral("  %1  ").arg(upper)), QString(64, 'a')},
      {QJsonValue(QString(63, 'a')), std::nullopt},
      {QJsonValue(QString(64, 'g')), std::nullopt},
      {QJsonValue(42), std::nullopt},
      {QJsonValue(QJsonValue::Undefined), std::nullopt},
  };
  for (const Case& c : cases) {
    QJsonObject raw{{"url", "https://x.example/u.exe"}, {"version", "2.0"}};
    // The undefined case stands for a manifest without the key, so nothing is inserted.
    if (!c.digest.isUndefined()) raw.insert("sha256", c.digest);
    const auto e = vek::manifest::parse_entry(raw);
    ASSERT_TRUE(e.has_value());  // a bad digest never drops the entry
    EXPECT_EQ(e->sha256, c.expected);
    // 2.0 is above 1.4.2, so this is a decision with an offer, and it has to carry the digest on
    // to apply().
    EXPECT_EQ(vek::updater::decide(e, "1.4.2").sha256, c.expected);
  }
}

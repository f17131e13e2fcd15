/*
 * Tests reading a release manifest, from a single JSON value up to a fetch over HTTP. The parsing
 * tests turn literal JSON text into a QJsonValue and hand it to the entry, integer and version
 * functions without any network. The fetch tests use a fixture whose blob store answers for the
 * manifest's path: a test sets the answer first, then calls fetch_entry, which picks one entry by
 * its key. Failures are compared by their text too, because the error is built in a fixed shape
 * from the address and the cause.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cmath>
#include <limits>

#include "fakes/blob_store.h"
#include "http.h"
#include "manifest.h"

using vek::manifest::_version_tuple;
using vek::manifest::fetch_entry;
using vek::manifest::is_newer;
using vek::manifest::optional_int;
using vek::manifest::parse_entry;
using vek::manifest::ReleaseEntry;
using vek::test::BlobAnswer;
using vek::test::BlobStore;

namespace {

// A literal that does not parse fails the test here, so a typo in a table cannot pass for an entry
// that was rightly refused.
QJsonValue json(const char* text) {
  // Wrapped so that scalars parse too.
  const QByteArray doc = QByteArray("{\"v\": ") + text + "}";
  QJsonParseError error;
  const QJsonObject obj = QJsonDocument::fromJson(doc, &error).object();
  EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
  return obj.value(QLatin1String("v"));
}

}  // namespace

// An entry needs an object whose url and version are both strings with something left after
// trimming. A number is not turned into text, so a version of 1.2 without quotes is refused.
TEST(ReleaseEntryParse, RequiredFieldsDecideWhetherThereIsAnEntry) {
  struct Case {
    const char* raw;
    bool usable;
  };
  const Case cases[] = {
      {R"({"url": "https://x/a.apk", "version": "1.2"})", true},
      {R"([{"url": "https://x/a.apk", "version": "1.2"}])", false},
      {R"("https://x/a.apk")", false},
      {R"(null)", false},
      {R"({"url": "   ", "version": "1.2"})", false},
      {R"({"url": "", "version": "1.2"})", false},
      {R"({"url": 5, "version": "1.2"})", false},
      {R"({"version": "1.2"})", false},
      {R"({"url": "https://x/a.apk"})", false},
      {R"({"url": "https://x/a.apk", "version": null})", false},
      {R"({"url": "https://x/a.apk", "version": 1.2})", false},
      {R"({"url": "https://x/a.apk", "version": " \t "})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_entry(json(c.raw)).has_value(), c.usable) << c.raw;
}

// A bad optional field is dropped and does not cost the entry. The url and version are trimmed,
// but updatedAt is only tested for being blank and otherwise kept as sent, so its leading space
// survives. In the changelog 3 and null go while the empty string stays, and a changelog that is
// not an array gives an empty list.
TEST(ReleaseEntryParse, ReadsEachFieldLeniently) {
  const auto entry = parse_entry(json(R"({
      "url": "  https://blob/apk/vek-ombrel.apk\n", "version": " 1.4.2 ",
      "sizeBytes": 12.9, "updatedAt": " 2024-05-01",
      "changelog": ["first", 3, null, "", "second"], "extra": true})"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->url, "https://blob/apk/vek-ombrel.apk");
  EXPECT_EQ(entry->version, "1.4.2");
  EXPECT_EQ(entry->size_bytes, 12);
  EXPECT_EQ(entry->updated_at, QString(" 2024-05-01"));
  EXPECT_EQ(entry->changelog, QStringList({"first", "", "second"}));

  const auto bare = parse_entry(json(R"({"url": "u", "version": "1",
      "updatedAt": "   ", "changelog": "just one line", "sizeBytes": "123"})"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->size_bytes);
  EXPECT_FALSE(bare->updated_at);
  EXPECT_TRUE(bare->changelog.isEmpty());

  const auto minimal = parse_entry(json(R"({"url": "u", "version": "1", "updatedAt": 5})"));
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->size_bytes);
  EXPECT_FALSE(minimal->updated_at);
}

// Fractions are cut toward zero, so -7.8 gives -7 and -0.5 gives 0. 9007199254740993 is 2^53 + 1,
// which a double would round to 9007199254740992, so whole numbers must be read as integers and
// not through a double.
TEST(ReleaseEntryParse, SizeBytesRule) {
  struct Case {
    const char* raw;
    std::optional<qint64> expected;
  };
  const Case cases[] = {
      {"1048576", 1048576},
      {"12.9", 12},
      {"-0.5", 0},
      {"-7.8", -7},
      {"0", 0},
      {"9007199254740993", 9007199254740993LL},  // beyond double precision, still exact
      {"1e3", 1000},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"\"123\"", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"1e300", std::nullopt},  // no 64-bit value
  };
  for (const Case& c : cases) EXPECT_EQ(optional_int(json(c.raw)), c.expected) << c.raw;
  // A missing key yields Undefined, and JSON text has no way to write infinity or NaN, so these
  // three values are built by hand. Converting either of the last two to an integer would be
  // undefined behaviour in C++, so they have to be caught before the cast.
  EXPECT_EQ(optional_int(QJsonValue(QJsonValue::Undefined)), std::nullopt);
  EXPECT_EQ(optional_int(QJsonValue(std::numeric_limits<double>::infinity())), std::nullopt);
  EXPECT_EQ(optional_int(QJsonValue(std::nan(""))), std::nullopt);
}

TEST(VersionCompare, Table) {
  struct Case {
    const char* remote;
    const char* local;
    bool newer;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.0", true},
      {"1.4", "1.4.0", false},
      {"1.4.0", "1.4", false},
      {"1.4.0.1", "1.4", true},
      {"2", "1.99.99", true},
      {"1.05", "1.5", false},
      {"1.4.2", "1.4.2", false},
      {"1.3.9", "1.4.2", false},
      {"  1.5.0 \n", "1.4.2", true},
      {"1.5.0-beta", "1.4.2", false},
      {"v1.5.0", "1.4.2", false},
      {"1..5", "1.4.2", false},
      {"1.5.", "1.4.2", false},
      {"", "1.4.2", false},
      {"1.5.0", "dev", false},
      {"1.+5", "1.4", false},
      {"1. 5", "1.4", false},
      // No size limit on a piece: compared as numbers, not as text or machine integers.
      {"1.100000000000000000000000000000", "1.99999999999999999999999999999", true},
      {"1.99999999999999999999999999999", "1.100000000000000000000000000000", false},
      {"18446744073709551617", "18446744073709551616", true},
      {"1.000000000000000000000000000010", "1.9", true},
      {"1.0000", "1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_newer(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
  }
  // The pieces stay strings, with leading zeros stripped and a single 0 left for zero. In that
  // form a longer piece is the larger number, so no integer type has to hold it.
  EXPECT_EQ(_version_tuple(" 01.0.020 "), QStringList({"1", "0", "20"}));
  EXPECT_FALSE(_version_tuple("1.x"));
}

// googletest builds the fixture anew for each test, so each has its own store and must call
// serve() before it fetches.
class FetchEntry : public ::testing::Test {
 protected:
  BlobStore store;
  QString url() const { return store.url("/apk/release.json"); }
  void serve(const BlobAnswer& answer) { store.set("/apk/release.json", answer); }
};

TEST_F(FetchEntry, ReadsTheSlugsEntryAndAsksCachesForAFreshCopy) {
  serve(BlobAnswer::json(R"({"windows": {"url": "https://x/w.exe", "version": "2.0"},
                             "ombrel": {"url": "https://x/o.apk", "version": "1.4.2",
                                        "changelog": ["Fixes"]}})"));
  const auto entry = fetch_entry(url(), "ombrel");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->url, "https://x/o.apk");
  EXPECT_EQ(entry->version, "1.4.2");
  EXPECT_EQ(entry->changelog, QStringList{"Fixes"});
  // With no-cache in the request, a cache on the way has to check with the server before it reuses
  // a stored copy, so an old manifest does not hide a new release.
  EXPECT_EQ(vek::http::header(store.last_request_headers("/apk/release.json"), "cache-control"),
            "no-cache");

  const auto other_case = fetch_entry(url(), "Windows");  // keys are case-sensitive
  EXPECT_FALSE(other_case);
  EXPECT_EQ(other_case.error(),
            "Could not read the release manifest " + url() + ": it has no entry for \"Windows\".");
  EXPECT_EQ(other_case.detail(), "it has no entry for \"Windows\"");
  EXPECT_FALSE(fetch_entry(url(), "macos"));
  EXPECT_EQ(store.gets("/apk/release.json"), 3);  // no memory between calls
}

TEST_F(FetchEntry, EverythingAServerCanDoWrongIsNoEntry) {
  const QByteArray good = R"({"ombrel": {"url": "https://x/o.apk", "version": "1"}})";
  const QString not_json = "it is not a JSON object";
  const QString unusable = "its entry for \"ombrel\" has no usable address or version";
  const struct {
    const char* what;
    BlobAnswer answer;
    QString cause;  // empty: whatever the network says
  } cases[] = {
      {"array", BlobAnswer::json(R"([{"ombrel": {"url": "u", "version": "1"}}])"), not_json},
      {"string", BlobAnswer::json(R"("ombrel")"), not_json},
      {"number", BlobAnswer::json("42"), not_json},
      {"html with 200", BlobAnswer::html("<html><body>Sign in</body></html>"), not_json},
      {"404",
       [&] {
         // The body is a manifest that would be accepted with status 200, so only the status can
         // be the reason for the refusal. The same holds for the 500 below.
         BlobAnswer a = BlobAnswer::json(good);
         a.status = 404;
         return a;
       }(),
       "the server answered with status 404"},
      {"500",
       [&] {
         BlobAnswer a = BlobAnswer::json(good);
         a.status = 500;
         return a;
       }(),
       "the server answered with status 500"},
      {"unusable entry", BlobAnswer::json(R"({"ombrel": {"url": " ", "version": "1"}})"), unusable},
      {"entry not an object", BlobAnswer::json(R"({"ombrel": "https://x/o.apk"})"), unusable},
      {"truncated body",
       [&] {
         BlobAnswer a = BlobAnswer::json(good);
         a.drop_after = 10;
         return a;
       }(),
       {}},
  };
  // Each failure says why, after the address, with the cause on its own as its detail.
  const auto expect_reason = [&](const vek::Result<vek::manifest::ReleaseEntry>& entry,
                                 const QString& address, const QString& cause) {
    // The assertion leaves only this lambda, so a case that wrongly succeeds is reported and the
    // cases after it still run.
    ASSERT_FALSE(entry);
    EXPECT_FALSE(entry.detail().isEmpty());
    // An empty cause means the wording is the network layer's own and is not pinned. The detail
    // must still say something, and the error must still be built from it.
    if (!cause.isEmpty()) {
      EXPECT_EQ(entry.detail(), cause);
    }
    EXPECT_EQ(entry.error(),
              "Could not read the release manifest " + address + ": " + entry.detail() + ".");
    EXPECT_FALSE(entry.stopped());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.answer);
    expect_reason(fetch_entry(url(), "ombrel"), url(), c.cause);
  }
  store.set_offline(true);
  serve(BlobAnswer::json(good));
  expect_reason(fetch_entry(url(), "ombrel"), url(), {});  // offline
  store.set_offline(false);
  // The same answer is read once the store is back, which shows that the failure came from being
  // offline and was not remembered.
  EXPECT_TRUE(fetch_entry(url(), "ombrel"));
  // Only https, or http on this machine.
  const QString plain = "http://blob.example/apk/release.json";
  expect_reason(fetch_entry(plain, "ombrel"), plain, {});
}

// The callback asks for a stop whenever it is called, and the answer is set to stall for 3000 ms
// so that the stop comes before the reply. stopped() is what tells this result from the failures
// above, for which expect_reason requires it to be false.
TEST_F(FetchEntry, AStopIsNotAFailureOfTheManifest) {
  BlobAnswer slow = BlobAnswer::json(R"({"ombrel": {"url": "u", "version": "1"}})");
  slow.stall_ms = 3000;
  serve(slow);
  const auto entry = fetch_entry(url(), "ombrel", [] { return true; });
  ASSERT_FALSE(entry);
  EXPECT_TRUE(entry.stopped());
}

// Only the target of the redirect holds an entry, so reading version 3 proves that the fetch went
// on to it.
TEST_F(FetchEntry, FollowsRedirects) {
  store.set("/moved.json", BlobAnswer::json(R"({"ombrel": {"url": "u", "version": "3"}})"));
  serve(BlobAnswer::redirect(store.url("/moved.json")));
  const auto entry = fetch_entry(url(), "ombrel");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->version, "3");
}

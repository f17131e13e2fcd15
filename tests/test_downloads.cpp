/*
 * Drives the download code against a fake blob server and a temporary folder, then checks the
 * files left on disk, the requests made and the progress reported. The path under test asks for
 * the ETag with a HEAD, reuses the local copy when sidecar and size agree, and otherwise fetches
 * the body with a GET and leaves a new sidecar. A test usually sets an answer in the store, may
 * seed an earlier copy, calls fetch and reads the results. Each fetch clears the reports, but the
 * store's request counters run on through a test unless they are reset.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <thread>

#include "downloads.h"
#include "fakes/blob_store.h"
#include "http.h"

using vek::downloads::download_file;
using vek::downloads::get_remote_etag;
using vek::downloads::human_size;
using vek::downloads::local_size;
using vek::downloads::parse_sidecar;
using vek::downloads::sidecar_text;
using vek::test::BlobAnswer;
using vek::test::BlobStore;

namespace {

// One progress call as the downloader made it, kept in order so that tests can check both the
// wording and the sequence.
struct Report {
  double fraction;
  QString message;
};

// A file that cannot be opened reads as empty, so a comparison with a non-empty body also proves
// that the file exists.
QByteArray read_file(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A failed ASSERT here returns from this helper only; the calling test is marked failed but runs
// on.
void write_file(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Google Test builds a new fixture for each test, so the store, the folder and the reports start
// fresh and no cached copy passes from one test to the next.
class Downloads : public ::testing::Test {
 protected:
  BlobStore store;
  QTemporaryDir dir;
  QList<Report> reports;
  const QString name = QStringLiteral("vek-ombrel.apk");
  const QString blob = QStringLiteral("/apk/vek-ombrel.apk");

  QString file() const { return dir.filePath(name); }
  QString sidecar() const { return file() + ".etag"; }
  // What a download of the fixture's address with this ETag leaves in the sidecar.
  QByteArray tag(const QByteArray& etag) const { return etag + "\n" + store.url(blob).toUtf8(); }

  // An empty target_dir stands for the fixture's own folder. The empty braces are the stop
  // callback, so a download made through here is never asked to stop.
  vek::Result<QString> fetch(const QString& target_dir = {},
                             std::optional<qint64> expected_size = std::nullopt) {
    // Without this, a test that fetches twice would read the first call's messages as part of the
    // second's.
    reports.clear();
    return download_file(
        store.url(blob), target_dir.isEmpty() ? dir.path() : target_dir, name,
        [this](double f, const QString& m) {
          reports.append({f, m});
        },
        {}, expected_size);
  }
  QStringList messages() const {
    QStringList out;
    for (const Report& r : reports) out.append(r.message);
    return out;
  }
  // An earlier complete copy of the fixture's address with its sidecar.
  void seed(const QByteArray& body = "OLD COPY", const QByteArray& etag = "old") {
    write_file(file(), body);
    write_file(sidecar(), tag(etag));
  }
  // Nothing but the file and, possibly, its sidecar is left in the folder.
  QStringList leftovers() const {
    // Hidden is asked for so that a temporary file whose name starts with a dot would show up too.
    // QDir sorts by name by default, which puts the copy before its sidecar and keeps list
    // comparisons stable.
    return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
  }
  // A failure has to end with this report at fraction 0, whatever progress came before it. The
  // size check comes first because last() must not be called on an empty list.
  void expect_failed() {
    ASSERT_FALSE(reports.isEmpty());
    EXPECT_EQ(reports.last().message, "Download failed: vek-ombrel.apk");
    EXPECT_EQ(reports.last().fraction, 0.0);
  }
};

}  // namespace

TEST(HumanSize, Table) {
  // Up to and including 1000000 bytes the size is in units of 1024, cut and not rounded: 1000000 /
  // 1024 = 976.56 gives 976. Above that the unit is 1000000 bytes with one decimal, rounded from
  // the binary value: 1.25 is an exact half and goes to the even 1.2, while 1.35 is stored
  // slightly high and gives 1.4.
  const struct {
    std::optional<qint64> bytes;
    const char* text;
  } cases[] = {
      {std::nullopt, "Not cached"},
      {0, "0 KB"},
      {1023, "0 KB"},
      {1024, "1 KB"},
      {500000, "488 KB"},
      {1000000, "976 KB"},
      {1000001, "1.0 MB"},
      {1050000, "1.1 MB"},
      {1250000, "1.2 MB"},
      {1350000, "1.4 MB"},
      {24567890, "24.6 MB"},
      {5000000000LL, "5000.0 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_size(c.bytes), c.text) << c.text;
}

TEST(HumanSize, LocalSizeOfAFileOrNothing) {
  QTemporaryDir dir;
  EXPECT_EQ(local_size(dir.filePath("missing.apk")), "Not cached");
  EXPECT_EQ(local_size(dir.path()), "Not cached");  // a folder is not a cached file
  write_file(dir.filePath("a.apk"), QByteArray(2048, 'x'));
  EXPECT_EQ(local_size(dir.filePath("a.apk")), "2 KB");
}

TEST_F(Downloads, RemoteEtagLosesOnlyItsOuterQuotes) {
  // Quotes are stripped from both ends, however many there are, and nothing else is touched: a
  // weak tag keeps its W/ and its inner quote because only the last quote stands at an end.
  const struct {
    std::optional<QByteArray> raw;
    const char* expected;
  } cases[] = {
      {"\"abc\"", "abc"},
      {"abc", "abc"},  // unquoted, which Qt's own parsed header would
                       // refuse
      {"W/\"abc\"", "W/\"abc"},
      {"\"\"x\"\"", "x"},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    store.set(blob, BlobAnswer::file("body", c.raw));
    EXPECT_EQ(get_remote_etag(store.url(blob)), c.expected);
  }
  BlobAnswer missing = BlobAnswer::error(404);
  missing.etag = "\"gone\"";
  store.set(blob, missing);
  EXPECT_EQ(get_remote_etag(store.url(blob)), "gone");  // whatever the status
  // An unreachable server gives the same empty text as an answer without an ETag, so a caller
  // cannot tell the two apart from this result.
  store.set_offline(true);
  EXPECT_EQ(get_remote_etag(store.url(blob)), "");
  // The tag is read without a single GET, so asking for it never costs a body.
  EXPECT_EQ(store.gets(blob), 0);
}

TEST_F(Downloads, MissDownloadsAndWritesTheSidecarAfterwards) {
  store.set(blob, BlobAnswer::file("NEW APK BODY", "\"v2\""));
  const auto path = fetch();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, file());
  EXPECT_EQ(read_file(file()), "NEW APK BODY");
  EXPECT_EQ(read_file(sidecar()), tag("v2"));  // no quotes, no final line end
  // The body has 12 bytes, and 12 / 1024 cuts to 0, hence 0KB on both sides of the slash.
  EXPECT_EQ(messages(), QStringList({"Connecting to download vek-ombrel.apk...",
                                     "Downloading vek-ombrel.apk... 0KB / 0KB",
                                     "Download complete: vek-ombrel.apk"}));
  EXPECT_EQ(reports.first().fraction, 0.0);
  EXPECT_EQ(reports.last().fraction, 1.0);
  EXPECT_EQ(store.heads(blob), 1);
  EXPECT_EQ(store.gets(blob), 1);
  // No download asks for anything but the body itself.
  const auto sent = store.last_request_headers(blob);
  EXPECT_TRUE(vek::http::header(sent, "cache-control").isNull());
  // Left to itself, Qt asks for compressed answers and unpacks them, and then the byte count would
  // no longer match Content-Length.
  EXPECT_EQ(vek::http::header(sent, "accept-encoding"), "identity");
  EXPECT_EQ(leftovers(), QStringList({name, name + ".etag"}));
}

TEST_F(Downloads, HitMakesNoGetAndReportsOnlyTheCachedCopy) {
  store.set(blob, BlobAnswer::file("SERVER", "\"v1\""));
  const QByteArray url = store.url(blob).toUtf8();
  // The four forms differ only in white space around the two lines: as written, with a final line
  // end, with CRLF and a leading space, and with a space after the address. All have to count as
  // the same sidecar.
  for (const QByteArray& stored :
       {tag("v1"), tag("v1") + "\n", " v1\r\n" + url + "\r\n", "v1\n" + url + " \n"}) {
    // "CACHED" and "SERVER" both have 6 bytes. The lengths must stay equal, since a copy whose
    // size differs from the server's is downloaded again even when the ETag matches.
    write_file(file(), "CACHED");
    write_file(sidecar(), stored);
    const auto path = fetch();
    ASSERT_TRUE(path) << stored.constData();
    EXPECT_EQ(read_file(*path), "CACHED");
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0].fraction, 1.0);
    EXPECT_EQ(reports[0].message, "Using cached vek-ombrel.apk");
  }
  EXPECT_EQ(store.gets(blob), 0);
  // A hit still costs one HEAD for each fetch: the copy is never reused without asking the server
  // first.
  EXPECT_EQ(store.heads(blob), 4);
}

TEST_F(Downloads, ACopyIsReusedOnlyWhenItsSizeIsTheServersAndTheExpectedOne) {
  const QByteArray body = BlobStore::generated(0, 300000);
  // The expected size decides only about reuse, not about the body that is then fetched: the rows
  // with 1000 and 299999 still succeed with a 300000-byte download. A server that names no size
  // leaves nothing to compare, so even a whole copy is fetched again.
  const struct {
    const char* what;
    QByteArray cached;
    BlobAnswer::Length length;
    std::optional<qint64> expected;
    bool reused;
  } cases[] = {
      {"whole", body, BlobAnswer::Length::Exact, std::nullopt, true},
      {"cut short", body.left(1000), BlobAnswer::Length::Exact, std::nullopt, false},
      {"longer than the server's", body + "x", BlobAnswer::Length::Exact, std::nullopt, false},
      {"whole and the size expected", body, BlobAnswer::Length::Exact, 300000, true},
      {"cut short to the size expected", body.left(1000), BlobAnswer::Length::Exact, 1000, false},
      {"whole but not the size expected", body, BlobAnswer::Length::Exact, 299999, false},
      {"the server names no size", body, BlobAnswer::Length::Omit, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BlobAnswer a = BlobAnswer::generated(300000, "\"v1\"");
    a.length = c.length;
    store.set(blob, a);
    // The counters are per row here; without the reset, the GET of an earlier row would break the
    // zero expected for a reused copy.
    store.reset_counts();
    seed(c.cached, "v1");  // the sidecar names this address and the server's ETag
    ASSERT_TRUE(fetch({}, c.expected));
    // Qt itself may send a GET once more when a server that names no size closes before Qt
    // has read a byte of the answer, so a download counts as at least one.
    if (c.reused)
      EXPECT_EQ(store.gets(blob), 0);
    else
      EXPECT_GE(store.gets(blob), 1);
    EXPECT_EQ(read_file(file()), c.reused ? c.cached : body);
    EXPECT_EQ(reports.last().message,
              c.reused ? "Using cached vek-ombrel.apk" : "Download complete: vek-ombrel.apk");
  }
}

TEST_F(Downloads, MissWhenFileOrSidecarIsAbsentOrStale) {
  store.set(blob, BlobAnswer::file("SERVER", "\"v1\""));
  // A sidecar alone must not lead to a hit, or the caller would get the path of a file that is not
  // there.
  write_file(sidecar(), "v1");  // sidecar without its file
  ASSERT_TRUE(fetch());
  EXPECT_EQ(read_file(file()), "SERVER");

  QFile::remove(sidecar());  // file without its sidecar
  write_file(file(), "LOCAL");
  ASSERT_TRUE(fetch());
  EXPECT_EQ(read_file(file()), "SERVER");

  seed("LOCAL", "V1");  // the comparison is case-sensitive
  ASSERT_TRUE(fetch());
  EXPECT_EQ(read_file(file()), "SERVER");
  EXPECT_EQ(read_file(sidecar()), tag("v1"));
  // One GET for each of the three misses: no file, no sidecar, and an ETag that differs in case.
  EXPECT_EQ(store.gets(blob), 3);
}

TEST_F(Downloads, CopyIsReusedOnlyForTheAddressItCameFrom) {
  store.set(blob, BlobAnswer::file("SERVER", "\"v1\""));
  const QByteArray other = store.url("/apk/other.apk").toUtf8();
  // The sidecar must be exactly two lines, the ETag and the full address. Each row spoils the
  // address part while the ETag stays v1, so the tag alone can never justify reuse.
  const struct {
    const char* what;
    QByteArray sidecar;
  } stale[] = {
      {"the one-line form written before the address was kept", "v1"},
      {"the same with a line end", "v1\n"},
      {"another address with the same ETag", "v1\n" + other},
      {"an address that only begins like this one", tag("v1").chopped(1)},
      {"an address and more lines", tag("v1") + "\nextra"},
      {"bytes that are not text", "v1\n\xff\xfe"},
  };
  for (const auto& c : stale) {
    SCOPED_TRACE(c.what);
    write_file(file(), "ANOTHER BUILD");
    write_file(sidecar(), c.sidecar);
    ASSERT_TRUE(fetch());
    EXPECT_EQ(read_file(file()), "SERVER");
    EXPECT_EQ(read_file(sidecar()), tag("v1"));
  }
  // One GET per row proves that none of the stale sidecars was taken for a hit.
  EXPECT_EQ(store.gets(blob), qsizetype(std::size(stale)));

  // The text round-trips, and one line never reads as a sidecar.
  const auto back = parse_sidecar(sidecar_text("W/\"x", "https://h/a b"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->etag, "W/\"x");
  EXPECT_EQ(back->url, "https://h/a b");
  EXPECT_FALSE(parse_sidecar("v1"));
  EXPECT_FALSE(parse_sidecar(""));
}

TEST_F(Downloads, OfflineDoesNotUseTheCachedCopy) {
  // The server's tag equals the seeded one, so the only thing that stands against a hit is that
  // the server cannot be reached.
  store.set(blob, BlobAnswer::file("SERVER", "\"old\""));
  seed();
  store.set_offline(true);
  const auto result = fetch();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().startsWith("Could not download " + store.url(blob) + ": "))
      << result.error().toStdString();
  expect_failed();
  EXPECT_EQ(read_file(file()), "OLD COPY");
  // The old bytes stay for whoever wants them, but without a sidecar the next fetch cannot take
  // them for current and has to download.
  EXPECT_FALSE(QFile::exists(sidecar()));
}

TEST_F(Downloads, FailuresKeepTheEarlierCopyAndDropItsSidecar) {
  // Starts from a healthy 300000-byte answer and applies one change, so each row differs from a
  // working download in a single point.
  const auto answer = [](auto change) {
    BlobAnswer a = BlobAnswer::generated(300000, "\"new\"");
    change(a);
    return a;
  };
  // Each failure says why, after the address.
  const struct {
    const char* what;
    BlobAnswer answer;
    // An empty reason matches any ending, so those rows check only the opening of the message and
    // its agreement with detail().
    const char* reason;
  } cases[] = {
      {"404", answer([](BlobAnswer& a) { a.status = 404; }),
       "the server answered with status 404."},
      {"500", answer([](BlobAnswer& a) { a.status = 500; }),
       "the server answered with status 500."},
      {"dropped half-way", answer([](BlobAnswer& a) { a.drop_after = 150000; }), ""},
      {"content-length longer than the body", answer([](BlobAnswer& a) {
         // Raw sends length_raw as the header in place of the true size. Here it promises 400000
         // bytes for a body of 300000, so the transfer ends 100000 bytes early.
         a.length = BlobAnswer::Length::Raw;
         a.length_raw = "400000";
       }),
       ""},
      {"content-length not a number", answer([](BlobAnswer& a) {
         a.length = BlobAnswer::Length::Raw;
         a.length_raw = "lots";
       }),
       "the server gave an unreadable size (lots)."},
      {"content-length with a fraction", answer([](BlobAnswer& a) {
         a.length = BlobAnswer::Length::Raw;
         a.length_raw = "300000.5";
       }),
       "the server gave an unreadable size (300000.5)."},
      {"negative content-length", answer([](BlobAnswer& a) {
         a.length = BlobAnswer::Length::Raw;
         a.length_raw = "-300000";
       }),
       "the server gave an unreadable size (-300000)."},
      // Asked for identity, sent compressed anyway: the bytes are not the file.
      {"gzip body", answer([](BlobAnswer& a) {
         a.extra_headers = {{"Content-Encoding", "gzip"}};
       }),
       "the server sent it encoded (gzip)."},
      {"br body", answer([](BlobAnswer& a) {
         // The odd case and the blanks show that the value is trimmed and lowered before it is
         // judged and quoted: " BR " is reported as br.
         a.extra_headers = {{"content-encoding", " BR "}};
       }),
       "the server sent it encoded (br)."},
      {"stacked encodings", answer([](BlobAnswer& a) {
         // The whole list counts: beginning with identity does not make a body plain when gzip
         // follows.
         a.extra_headers = {{"Content-Encoding", "identity, gzip"}};
       }),
       "the server sent it encoded (identity, gzip)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Seeded again for each row, because the failure before it removed the sidecar and this row
    // must see it go as well.
    seed();
    store.set(blob, c.answer);
    const auto result = fetch();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().startsWith("Could not download " + store.url(blob) + ": "))
        << result.error().toStdString();
    EXPECT_TRUE(result.error().endsWith(c.reason)) << result.error().toStdString();
    // The cause stands on its own beside the sentence.
    EXPECT_EQ(result.error(),
              "Could not download " + store.url(blob) + ": " + result.detail() + ".");
    // Keeps the two kinds of error apart: a caller can ask stopped() instead of comparing message
    // texts.
    EXPECT_FALSE(result.stopped());
    expect_failed();
    EXPECT_EQ(read_file(file()), "OLD COPY");
    EXPECT_FALSE(QFile::exists(sidecar()));
    EXPECT_EQ(leftovers(), QStringList{name});  // no temporary file left behind
  }

  // The next call that reaches a healthy server downloads again.
  store.set(blob, BlobAnswer::generated(300000, "\"new\""));
  // Proves that the failures left nothing behind that blocks a later download: the kept copy is
  // replaced and gets a sidecar again.
  ASSERT_TRUE(fetch());
  EXPECT_EQ(read_file(file()), BlobStore::generated(0, 300000));
  EXPECT_EQ(read_file(sidecar()), tag("new"));
}

TEST_F(Downloads, ACopyThatCannotBeWrittenSaysWhereAndWhy) {
  store.set(blob, BlobAnswer::file("SERVER", "\"v1\""));
  // A folder under the name of the sidecar or the copy makes that one write fail while the rest of
  // the download works. The reason must name the path that was blocked, not always the copy.
  const struct {
    const char* what;
    QString blocked;  // a folder made where a file of the download belongs
    QString reason;
  } cases[] = {
      {"a folder in place of the sidecar", sidecar(),
       "Could not write " + sidecar() + ": Is a directory"},
      {"a folder in place of the copy", file(), "Could not write " + file() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row before may have left its copy, and the folder can be made only where no file stands.
    // Removing a file that is absent does no harm.
    QFile::remove(file());
    QFile::remove(sidecar());
    ASSERT_TRUE(QDir().mkpath(c.blocked));
    const auto result = fetch();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.reason);
    EXPECT_EQ(result.detail(), "Is a directory");
    expect_failed();
    // The blocking folder goes first, so that the checks below see only what the download itself
    // left. A finished copy may remain when just its sidecar could not be written.
    ASSERT_TRUE(QDir(c.blocked).removeRecursively());
    // Only what the test made is left: no part file, no sidecar for a copy that failed.
    EXPECT_TRUE(leftovers().isEmpty() || leftovers() == QStringList{name})
        << leftovers().join(' ').toStdString();
    EXPECT_FALSE(QFile::exists(sidecar()));
  }

  // The target folder cannot be made: a file stands where it belongs.
  write_file(dir.filePath("taken"), "x");
  // The target folder's path is already a plain file. The error still names the full path the copy
  // would have had.
  const auto result = fetch(dir.filePath("taken"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().startsWith("Could not write " + dir.filePath("taken/") + name + ": "))
      << result.error().toStdString();
}

TEST_F(Downloads, AnIdentityEncodingIsAPlainBody) {
  BlobAnswer a = BlobAnswer::file("PLAIN", "\"p\"");
  // The capital letter checks that the encoding name is compared without regard to case.
  a.extra_headers = {{"Content-Encoding", "Identity"}};
  store.set(blob, a);
  ASSERT_TRUE(fetch());
  EXPECT_EQ(read_file(file()), "PLAIN");
}

TEST_F(Downloads, StallPastTheTimeOutFails) {
  // The override is shared by all requests, not tied to this fixture. The stall of 3000 ms is ten
  // times as long, so the time-out comes well before the server goes on.
  vek::http::set_timeout_override_ms(300);
  BlobAnswer a = BlobAnswer::generated(300000, "\"new\"");
  a.stall_after = 100000;
  a.stall_ms = 3000;
  store.set(blob, a);
  seed();
  const auto result = fetch();
  // Reset before the first ASSERT: a failing one leaves the test at once, and the 300 ms would
  // then stay in force for the tests that follow.
  vek::http::set_timeout_override_ms(0);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().contains("timed out")) << result.error().toStdString();
  EXPECT_EQ(result.detail(), "timed out after 300 ms without data");
  expect_failed();
  EXPECT_EQ(read_file(file()), "OLD COPY");
  EXPECT_FALSE(QFile::exists(sidecar()));
}

// Stop is not a failure of the download: it says so, and the copy and its sidecar stay.
TEST_F(Downloads, AStoppedDownloadSaysSoAndKeepsTheCopy) {
  store.set(blob, BlobAnswer::generated(300000, "\"new\""));
  seed();
  // The stop callback says yes from its first call. The server's tag differs from the seeded one,
  // so this cannot pass as a cache hit, and the empty progress callback shows that reports are
  // optional.
  const auto result = download_file(store.url(blob), dir.path(), name, {}, [] { return true; });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.stopped());
  EXPECT_EQ(result.error(), "The download was stopped.");
  EXPECT_EQ(read_file(file()), "OLD COPY");
  // Unlike after a failure, the sidecar survives, so the old copy can still be a hit if the server
  // offers that tag and size again.
  EXPECT_EQ(read_file(sidecar()), tag("old"));
}

TEST_F(Downloads, WithoutContentLengthNothingIsReportedInBetween) {
  BlobAnswer a = BlobAnswer::generated(200000, "\"e\"");
  // With no total there is no fraction to work out, so only the first and last messages are sent.
  a.length = BlobAnswer::Length::Omit;
  store.set(blob, a);
  ASSERT_TRUE(fetch());
  EXPECT_EQ(messages(), QStringList({"Connecting to download vek-ombrel.apk...",
                                     "Download complete: vek-ombrel.apk"}));
  EXPECT_EQ(read_file(file()), BlobStore::generated(0, 200000));
}

TEST_F(Downloads, ReportsAfterEveryPieceOfAtMost64KiB) {
  store.set(blob, BlobAnswer::generated(3000000, "\"big\""));
  ASSERT_TRUE(fetch());
  ASSERT_GT(reports.size(), 3);
  // Index 0 is the connecting message, so index 1 is the first piece: 65536 of 3000000 bytes,
  // about 0.0218. The total reads 2929KB because 3000000 / 1024 = 2929.69 is cut.
  const Report first = reports[1];
  EXPECT_NEAR(first.fraction, 65536.0 / 3000000.0, 1e-9);
  EXPECT_NEAR(first.fraction, 0.022, 0.0005);
  EXPECT_TRUE(first.message.endsWith("64KB / 2929KB")) << first.message.toStdString();
  EXPECT_EQ(first.message, "Downloading vek-ombrel.apk... 64KB / 2929KB");
  // 45 whole pieces and a short last one.
  EXPECT_EQ(reports.size(), 1 + 46 + 1);
  // 45 pieces of 65536 bytes make 2949120, and the last 50880 bytes are piece 46. It already
  // reports 1.0, and the completion message after it repeats that fraction.
  EXPECT_EQ(reports[46].message, "Downloading vek-ombrel.apk... 2929KB / 2929KB");
  EXPECT_EQ(reports[46].fraction, 1.0);
  EXPECT_EQ(read_file(file()), BlobStore::generated(0, 3000000));
}

TEST_F(Downloads, ServerWithoutEtagDownloadsEveryTimeAndDropsTheOldSidecar) {
  store.set(blob, BlobAnswer::file("NO TAG"));
  // The seeded sidecar names this very address, so only the missing ETag in the answer can rule
  // out reuse.
  seed("OLD", "left from before");
  ASSERT_TRUE(fetch());
  // The old sidecar spoke for the old body: kept, it would make the new one pass for it the
  // day the server sends that ETag again.
  EXPECT_FALSE(QFile::exists(sidecar()));
  ASSERT_TRUE(fetch());
  EXPECT_EQ(store.gets(blob), 2);
  EXPECT_EQ(read_file(file()), "NO TAG");
  EXPECT_EQ(leftovers(), QStringList{name});
}

TEST_F(Downloads, FollowsRedirectsAndCreatesTheTargetFolder) {
  store.set("/real.apk", BlobAnswer::file("MOVED", "\"m\""));
  // The copy takes its file name from the argument and not from the address the redirect leads to,
  // and the missing folders a, b and c are made on the way.
  store.set(blob, BlobAnswer::redirect(store.url("/real.apk")));
  const QString nested = dir.filePath("a/b/c");
  const auto path = fetch(nested);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, QDir(nested).filePath(name));
  EXPECT_EQ(read_file(*path), "MOVED");
}

TEST_F(Downloads, NameThatLeavesTheFolderIsRefused) {
  store.set("/x", BlobAnswer::file("X", "\"x\""));
  const QString inner = dir.filePath("inner");
  // The name must be a single plain file name: "a/b" would stay inside the folder and is refused
  // all the same.
  for (const char* bad : {"../escaped.bin", "", "..", "a/b"}) {
    reports.clear();
    EXPECT_FALSE(download_file(store.url("/x"), inner, bad, [this](double f, const QString& m) {
      reports.append({f, m});
    }));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].message.startsWith("Download failed: "));
  }
  EXPECT_FALSE(QFile::exists(dir.filePath("escaped.bin")));
  // The name is judged before any request, so a bad one costs neither a HEAD nor a GET.
  EXPECT_EQ(store.gets("/x") + store.heads("/x"), 0);
}

TEST_F(Downloads, WorksOnAWorkerThreadWithoutAnEventLoop) {
  store.set(blob, BlobAnswer::generated(500000, "\"w\""));
  QString path;
  // A plain std::thread runs no Qt event loop, so the download must do its own waiting. A failure
  // leaves path empty, whose size cannot be 500000, and join() makes it safe to read path
  // afterwards.
  std::thread worker([&] { path = download_file(store.url(blob), dir.path(), name).value_or({}); });
  worker.join();
  EXPECT_EQ(QFileInfo(path).size(), 500000);
}

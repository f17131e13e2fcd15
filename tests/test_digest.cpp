/*
 * Checks two sides of one text form: hashing a file into lower-case hex, and bringing a published
 * digest to that same form or to nothing. Inputs for the hashing are real files in a temporary
 * folder, and both tests lean on the same known digest of "abc".
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include "digest.h"

namespace digest = vek::digest;

namespace {

const QString ABC_SHA =
    QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

QString write_file(const QTemporaryDir& dir, const QString& name, const QByteArray& data) {
  QFile f(dir.filePath(name));
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(data);
  return f.fileName();
}

}  // namespace

TEST(FileDigest, WholeFileAcrossBlocksAndReadFailures) {
  QTemporaryDir dir;
  EXPECT_EQ(digest::sha256_file(write_file(dir, "abc", "abc")).value(), ABC_SHA);
  // Longer than several read blocks and not a multiple of one.
  QByteArray big;
  // The product i * 7 peaks near 22 million, well inside int, and the cast keeps its low byte. The
  // 5 bytes past 3 MiB force a short last read.
  for (int i = 0; i < (3 << 20) + 5; ++i) big.append(char(i * 7));
  EXPECT_EQ(digest::sha256_file(write_file(dir, "big", big)).value(),
            QString::fromLatin1(QCryptographicHash::hash(big, QCryptographicHash::Sha256).toHex()));

  const QString missing = dir.filePath("missing");
  const auto absent = digest::sha256_file(missing);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().endsWith(": '" + missing + "'")) << absent.error().toStdString();
  // A folder opens on some systems but cannot be read as a file.
  EXPECT_FALSE(digest::sha256_file(dir.path()));
}

TEST(PublishedDigest, SixtyFourHexDigitsOnly) {
  const QString upper = ABC_SHA.toUpper();
  struct Case {
    QString text;
    std::optional<QString> expected;
  };
  // The row with a space inside swaps one digit for a blank and so stays 64 characters long: only
  // a check of each character can refuse it, not the length.
  const QList<Case> cases{
      {ABC_SHA, ABC_SHA},
      {"  " + upper + " \n", ABC_SHA},  // trimmed, lower case
      {ABC_SHA.left(63), std::nullopt},
      {ABC_SHA + "0", std::nullopt},
      {ABC_SHA.left(63) + "g", std::nullopt},
      {ABC_SHA.left(32) + " " + ABC_SHA.mid(33), std::nullopt},
      {ABC_SHA.left(63) + QChar(0xFF10), std::nullopt},  // a full-width digit is no hex digit
      {{}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(digest::sha256_hex(c.text), c.expected) << c.text.toStdString();
}

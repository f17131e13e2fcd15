/*
 * Hashes a file block by block, so its size does not decide the memory used, and normalises
 * digests that arrive as text. Both give lower-case hex, so their results can be compared by plain
 * string equality.
 */
#include "digest.h"

#include <QCryptographicHash>
#include <QFile>

namespace vek::digest {

Result<QString> sha256_file(const QString& path) {
  QFile f(path);
  const auto failure = [&] { return fail(QStringLiteral("%1: '%2'").arg(f.errorString(), path)); };
  if (!f.open(QIODevice::ReadOnly)) return failure();
  QCryptographicHash hash(QCryptographicHash::Sha256);
  // Large blocks: firmware images and installers are read at disk speed, not in 16 KiB sips.
  QByteArray block;
  block.resize(1 << 20);
  for (;;) {
    const qint64 n = f.read(block.data(), block.size());
    if (n < 0) return failure();
    if (n == 0) break;
    // Only the n bytes just read count: a short last read leaves older data in the rest of the
    // buffer.
    hash.addData(QByteArrayView(block.constData(), n));
  }
  return QString::fromLatin1(hash.result().toHex());
}

std::optional<QString> sha256_hex(const QString& text) {
  const QString digest = text.trimmed();
  if (digest.size() != 64) return std::nullopt;
  for (const QChar c : digest) {
    const char16_t u = c.unicode();
    const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
    if (!hex) return std::nullopt;
  }
  return digest.toLower();
}

}  // namespace vek::digest

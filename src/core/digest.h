#pragma once

#include <QString>
#include <optional>

#include "result.h"

// SHA-256 digests: of a file on disk, and the published form every manifest uses.
namespace vek::digest {

// SHA-256 of the whole file, 64 lower-case hex digits. Fails with "{reason}: '{path}'" when the
// file cannot be opened or read to its end.
Result<QString> sha256_file(const QString& path);

// A digest as a manifest publishes it: exactly 64 hex digits once trimmed, given back in lower
// case; nothing for anything else.
std::optional<QString> sha256_hex(const QString& text);

}  // namespace vek::digest

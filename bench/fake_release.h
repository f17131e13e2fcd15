#pragma once

// The blob store's side of the benchmarks that install: a release manifest naming the app's
// APK, and the APK itself.
#include <QString>

#include "fakes/blob_store.h"

namespace bench {

inline void serve_app(vek::test::BlobStore& store, vek::test::BlobAnswer apk,
                      const QString& version = QStringLiteral("1.0.0")) {
  const QString path = QStringLiteral("/apk/vek-ombrel.apk");
  store.set("/apk/release.json", vek::test::BlobAnswer::json(
                                     QStringLiteral(R"({"ombrel": {"url": "%1", "version": "%2"}})")
                                         .arg(store.url(path), version)
                                         .toUtf8()));
  store.set(path, std::move(apk));
}

}  // namespace bench

/*
 * Exercises the HTTP client's address rules, redirects, request headers, time-outs and streaming
 * against local fake stores. A store is loaded with answers by path, the client is called with the
 * store's address, and the result is compared with what the store counted and received. A result
 * is truthy once a final answer arrives, even a 404; otherwise it carries an error text, and its
 * stopped flag separates a receiver's refusal from other failures.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config.h"
#include "fakes/blob_store.h"
#include "http.h"

using vek::test::BlobAnswer;
using vek::test::BlobStore;
namespace http = vek::http;

TEST(HttpRules, OnlyHttpsOrLoopbackHttp) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://blob.example/apk/release.json", true},
      {"HTTPS://blob.example/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.9.9.9/x", true},
      {"http://localhost/x", true},
      {"http://[::1]:9/x", true},
      {"http://blob.example/x", false},
      {"http://10.0.0.1/x", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"https:///nohost", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::allowed_url(c.url), c.allowed) << c.url;

  // The first argument is the address being left and the second the one being entered. Moving up
  // to https is allowed, moving down from https is not, and starting on http gives no right to
  // reach a plain http host elsewhere.
  EXPECT_TRUE(http::redirect_allowed("https://a.example/x", "https://b.example/y"));
  EXPECT_TRUE(http::redirect_allowed("http://127.0.0.1/x", "https://b.example/y"));
  EXPECT_FALSE(http::redirect_allowed("https://a.example/x", "http://127.0.0.1/y"));
  EXPECT_FALSE(http::redirect_allowed("http://127.0.0.1/x", "http://b.example/y"));
}

TEST(HttpRules, RefusedAddressFailsWithoutARequest) {
  const vek::Result<http::Response> reply = http::get("http://blob.example/x", {}, 5);
  EXPECT_FALSE(reply);  // no status: nothing was asked
  EXPECT_FALSE(reply.error().isEmpty());
  EXPECT_FALSE(reply.stopped());
}

TEST(HttpRules, ErrorStatusIsAnAnswerAndHeadersArriveRaw) {
  BlobStore store;
  BlobAnswer missing = BlobAnswer::html("<h1>gone</h1>", 404);
  // The tag has no quotes, so the check below shows that the header value is handed over as sent,
  // without being tidied or rejected.
  missing.etag = "unquoted-tag";
  store.set("/x", missing);
  const vek::Result<http::Response> reply =
      http::get(store.url("/x"), {{"Cache-Control", "no-cache"}}, 5);
  ASSERT_TRUE(reply) << reply.error().toStdString();
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "<h1>gone</h1>");
  // Header names are matched without regard to case: ETAG finds the store's tag here, and
  // cache-control finds Cache-Control below.
  EXPECT_EQ(http::header(reply->headers, "ETAG"), "unquoted-tag");
  EXPECT_EQ(http::header(store.last_request_headers("/x"), "cache-control"), "no-cache");

  const vek::Result<http::Response> head = http::head(store.url("/x"), 5);
  ASSERT_TRUE(head) << head.error().toStdString();
  EXPECT_EQ(head->status, 404);
  EXPECT_TRUE(head->body.isEmpty());
  // A null value means the header was absent, not sent empty. The HEAD came after the GET on the
  // same path, so this also shows that the GET's extra header does not carry over.
  EXPECT_TRUE(http::header(store.last_request_headers("/x"), "cache-control").isNull());
  // One request of each kind means the 404 was not retried and the HEAD did not fall back to a
  // GET.
  EXPECT_EQ(store.heads("/x"), 1);
  EXPECT_EQ(store.gets("/x"), 1);
}

TEST(HttpRules, EveryRequestNamesTheToolAndItsVersion) {
  BlobStore store;
  store.set("/x", BlobAnswer::file("X"));
  store.set("/moved", BlobAnswer::redirect(store.url("/x")));
  // Built from the configured version, so a version change needs no edit here.
  const QByteArray want = "VekProvisioningTool/" + vek::config::VERSION.toUtf8();
  const struct {
    const char* what;
    std::function<void()> request;
  } cases[] = {
      {"get", [&] { EXPECT_TRUE(http::get(store.url("/x"), {}, 5)); }},
      {"get with headers of its own",
       [&] {
         EXPECT_TRUE(http::get(store.url("/x"), {{"Cache-Control", "no-cache"}}, 5));
       }},
      {"head", [&] { EXPECT_TRUE(http::head(store.url("/x"), 5)); }},
      {"streamed get", [&] { EXPECT_TRUE(http::get_stream(store.url("/x"), {}, 5)); }},
      {"the hop after a redirect", [&] { EXPECT_TRUE(http::get(store.url("/moved"), {}, 5)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Counting before and after the call proves that this case reached /x exactly once. Without
    // that, the headers read below could be left over from the previous case.
    const int before = store.gets("/x") + store.heads("/x");
    c.request();
    ASSERT_EQ(store.gets("/x") + store.heads("/x"), before + 1);
    const auto sent = store.last_request_headers("/x");
    EXPECT_EQ(http::header(sent, "user-agent"), want);
    // A lookup by name yields one value and would hide a duplicate, so the raw list is counted as
    // well. Each comparison adds 1 on a match and 0 otherwise.
    int agents = 0;
    for (const auto& [name, value] : sent)
      agents += name.compare("user-agent", Qt::CaseInsensitive) == 0;
    EXPECT_EQ(agents, 1);
  }
  // The last table row requested /moved, so this covers the first hop of the redirect; the loop
  // has already checked the second hop at /x.
  EXPECT_EQ(http::header(store.last_request_headers("/moved"), "user-agent"), want);
}

TEST(HttpRules, RedirectToAPlainHttpHostIsNotFollowed) {
  BlobStore store;
  store.set("/x", BlobAnswer::redirect("http://blob.example/elsewhere"));
  // The first address is acceptable and only the redirect target is not. The caller gets an error
  // that mentions the redirect, not the redirect answer itself.
  const vek::Result<http::Response> reply = http::get(store.url("/x"), {}, 5);
  EXPECT_FALSE(reply);
  EXPECT_TRUE(reply.error().contains("redirect")) << reply.error().toStdString();
  EXPECT_FALSE(reply.stopped());
}

TEST(HttpRules, HttpsNeverHandsOverToHttpEvenOnThisMachine) {
  BlobStore::trust_tls_certificate();
  BlobStore secure(BlobStore::Scheme::Https);
  BlobStore plain;
  plain.set("/payload", BlobAnswer::file("PLAIN"));
  secure.set("/payload", BlobAnswer::file("SECURE"));
  secure.set("/to-https", BlobAnswer::redirect(secure.url("/payload")));
  secure.set("/to-http", BlobAnswer::redirect(plain.url("/payload")));
  secure.set("/relative", BlobAnswer::redirect("/payload"));
  // This makes a chain of plain /up, then secure /to-http, then plain /payload. Comparing only the
  // start and the end would see http to http, so the rule has to be applied at each hop to catch
  // the drop from https.
  plain.set("/up", BlobAnswer::redirect(secure.url("/to-http")));

  // The TLS store is reachable and an https hop is followed, so a refusal below is the rule's.
  for (const char* path : {"/to-https", "/relative"}) {
    const vek::Result<http::Response> ok = http::get(secure.url(path), {}, 5);
    ASSERT_TRUE(ok) << path << ": " << ok.error().toStdString();
    EXPECT_EQ(ok->body, "SECURE");
  }
  // https to loopback http, directly and as the second hop of a chain that began on http.
  for (const QString& start : {secure.url("/to-http"), plain.url("/up")}) {
    const vek::Result<http::Response> refused = http::get(start, {}, 5);
    EXPECT_FALSE(refused) << start.toStdString();  // and so no body
    EXPECT_TRUE(refused.error().contains("refused redirect")) << refused.error().toStdString();
  }
  // The handler accepts all data, so a zero total means no bytes were offered to it, not that it
  // turned them away.
  int streamed = 0;
  http::StreamHandler handler;
  handler.on_data = [&](const char*, qint64 n) {
    streamed += int(n);
    return true;
  };
  EXPECT_FALSE(http::get_stream(secure.url("/to-http"), handler, 5));
  EXPECT_EQ(streamed, 0);
  // This count covers the two buffered attempts and the streamed one: the refusal came before any
  // request to the target.
  EXPECT_EQ(plain.gets("/payload"), 0);
}

TEST(HttpRules, SilencePastTheTimeOutIsReportedAsSuch) {
  BlobStore store;
  BlobAnswer slow = BlobAnswer::file("late");
  slow.stall_ms = 3000;
  store.set("/slow", slow);
  // The override takes the place of the 30 passed to both calls, as the 200 ms in the error text
  // shows. The store stalls for 3000 ms, well past it. The setting does not belong to a single
  // request, so it is put back to 0 before later tests run.
  http::set_timeout_override_ms(200);
  const vek::Result<http::Response> get = http::get(store.url("/slow"), {}, 30);
  const vek::Result<http::Response> head = http::head(store.url("/slow"), 30);
  http::set_timeout_override_ms(0);
  for (const vek::Result<http::Response>& reply : {get, head}) {
    EXPECT_FALSE(reply);
    EXPECT_EQ(reply.error(), "timed out after 200 ms without data");
    // A time-out is a failure of its own kind; the stopped flag stays clear because no receiver
    // asked to end the transfer.
    EXPECT_FALSE(reply.stopped());
  }
}

TEST(HttpStream, WholePiecesInOrderAndTheReceiverCanStop) {
  BlobStore store;
  store.set("/big", BlobAnswer::generated(200000));
  QList<qint64> sizes;
  QByteArray body;
  http::StreamHandler handler;
  int status = 0;
  handler.on_headers = [&](int s, const http::Headers&) {
    status = s;
    return true;
  };
  handler.on_data = [&](const char* data, qint64 size) {
    sizes.append(size);
    body.append(data, size);
    return true;
  };
  const vek::Result<http::Response> reply = http::get_stream(store.url("/big"), handler, 5, 65536);
  EXPECT_TRUE(reply) << reply.error().toStdString();
  EXPECT_EQ(status, 200);
  // Pieces are filled to the requested size and only the last may be shorter: 3 * 65536 = 196608,
  // which leaves 3392 of the 200000 bytes.
  EXPECT_EQ(sizes, QList<qint64>({65536, 65536, 65536, 3392}));
  // Sizes alone would not reveal swapped or repeated pieces, so the joined bytes are compared too.
  EXPECT_EQ(body, BlobStore::generated(0, 200000));

  // Returning false ends the transfer. The result is then falsy with stopped set, which lets a
  // caller tell its own choice from a network failure.
  handler.on_data = [&](const char*, qint64) { return false; };
  const vek::Result<http::Response> stopped =
      http::get_stream(store.url("/big"), handler, 5, 65536);
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(stopped.stopped());
  EXPECT_FALSE(stopped.error().startsWith("timed out")) << stopped.error().toStdString();

  // An empty body still gives its headers once.
  store.set("/empty", BlobAnswer::file(""));
  int headers_seen = 0;
  // The increment counts the call, and the comparison makes the callback return true so the
  // request goes on. The data callback from the previous step still refuses everything, so success
  // here also shows that an empty body offers it no piece.
  handler.on_headers = [&](int, const http::Headers&) { return ++headers_seen > 0; };
  EXPECT_TRUE(http::get_stream(store.url("/empty"), handler, 5));
  EXPECT_EQ(headers_seen, 1);
}

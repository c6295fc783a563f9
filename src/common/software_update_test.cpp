/*
 * Runs the software-version check against loopback servers and looks at what it leaves behind: the
 * stored update URL, the events sent to "main", the remembered TLS back-end and the number of
 * connections made. The fixture empties the stored URL around each test and routes events to
 * record_event, which collects them in a list. Several tests store "stale" before a check, so that
 * a check which leaves the URL alone shows up as a failure.
 */
#include "src/common/software_update.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "src/qmzs_http/http_client/http_client_test_support.h"
#include "src/server/option_cache.h"
#include "build_settings.h"

namespace libvantorel::common {
namespace {

using qmzs_http::TlsType;
using qmzs_http::testing::HttpClientTest;
using qmzs_http::testing::LoopbackServer;
using qmzs_http::testing::Reply;
namespace tls = qmz_common::tls;

std::string release(std::string_view tag) {
  return fmt::format("https://{}/vantorel/vantorel/releases/tag/{}", build_settings::kCodeHost, tag);
}
// Doubled braces are fmt's escape for literal ones, so the text comes out as a JSON object with
// the single field url.
std::string reply_of(std::string_view tag) { return fmt::format(R"({{"url":"{}"}})", release(tag)); }

// Guards the list below. The hook is given a plain function, which can capture nothing, so both
// live at namespace scope instead of in the fixture.
std::mutex events_mutex;
std::vector<std::string> events;
bool record_event(std::int64_t, std::string message) {
  std::lock_guard lock(events_mutex);
  events.push_back(std::move(message));
  return true;
}

class SoftwareUpdateTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    clear_software_update_url();
    {
      std::lock_guard lock(events_mutex);
      events.clear();
    }
    // Registers the stream name that run_check pushes to. record_event ignores its number, so the
    // 7 is not checked anywhere.
    server::EVENT_STREAMS().write([](auto& m) { m["main"] = 7; });
    server::UI_POST_HOOK().store(&record_event);
  }
  void TearDown() override {
    // Undoes SetUp in reverse order, with the base class last.
    server::UI_POST_HOOK().store(nullptr);
    server::EVENT_STREAMS().write([](auto& m) { m.clear(); });
    clear_software_update_url();
    HttpClientTest::TearDown();
  }

  // An https version service with a leaf the built-in library accepts.
  std::unique_ptr<LoopbackServer> service(int status, std::string body) {
    auto ctx = san_ctx();
    auto s = std::make_unique<LoopbackServer>(ctx.get());
    s->set_handler([status, body](const auto&) { return Reply{status, body}; });
    return s;
  }
};

TEST_F(SoftwareUpdateTest, RequestBodyIsCompactInFieldOrder) {
  // The quote in the version must come out escaped and the device bytes as an array of numbers;
  // the expected text also pins the field order and the absence of spaces.
  VersionCheckRequest r{"macos", "14.2\"1", "aarch64", {0, 7, 255}, "vantorel-client"};
  qmzs_http::HttpRequest request;
  version_request_body(request, r);
  EXPECT_EQ(request.body,
            R"({"os":"macos","os_version":"14.2\"1","arch":"aarch64","device_id":[0,7,255],"typ":"vantorel-client"})");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));

  qmzs_http::HttpRequest typed;
  // The lower-case name must be recognised as the same header and the caller's value kept.
  typed.headers.emplace_back("content-type", "text/plain");
  version_request_body(typed, r);
  ASSERT_EQ(typed.headers.size(), 1u);
  EXPECT_EQ(typed.headers[0].second, "text/plain");
}

TEST_F(SoftwareUpdateTest, NewerReleaseSetsTheUrlAndOthersClearIt) {
  // With weights of 10000, 100 and 1, version 1.4.104 would count as 10504 and beat 1.5.3 at
  // 10503; part by part, 4 against 5 settles it. Leading zeros change nothing, so 01.05.03 equals
  // the built-in version and is not newer.
  struct Row {
    const char* tag;
    bool newer;
  } rows[] = {{"v1.5.4", true}, {"v1.5.3", false}, {"1.4.9", false}, {"v2.0.0", true},
              // Parts compare in order, not as one weighted number.
              {"v1.4.104", false}, {"01.05.03", false}, {"1.5.65535", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tag);
    SOFTWARE_UPDATE_URL().set("stale");
    // A new server for each row, so received() holds just this row's request.
    auto s = service(200, reply_of(row.tag));
    auto result = check_software_update_blocking(s->url("/version/latest"));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(software_update_url(), row.newer ? release(row.tag) : "");
    ASSERT_EQ(s->received().size(), 1u);
    const auto seen = s->received()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/version/latest");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_TRUE(seen.body.starts_with(R"({"os":"macos","os_version":")")) << seen.body;
  }
  // The newer rows are v1.5.4, v2.0.0 and 1.5.65535 in that order, so the first event belongs to
  // v1.5.4.
  std::lock_guard lock(events_mutex);
  ASSERT_EQ(events.size(), 3u);  // one per newer release
  EXPECT_EQ(events[0], fmt::format(R"({{"name":"check_software_update_finish","url":"{}"}})", release("v1.5.4")));
}

TEST_F(SoftwareUpdateTest, ReplyIsReadStrictly) {
  const std::string good = reply_of("v1.5.4");
  // A record may also arrive as an array of its fields in order, which is why the second row
  // passes; with a single field, two elements are one too many. The last two rows are valid JSON
  // that fails later, on the release URL check and on a tag with two parts instead of three.
  struct Row {
    std::string body;
    const char* error;  // empty: accepted
  } rows[] = {
      {" \n" + good + " \n", ""},
      {"[\"" + release("v1.5.4") + "\"]", ""},
      {good + good, "expected end of input"},
      {good + " x", "expected end of input"},
      {"{}", "missing field `url`"},
      {R"({"url":null})", "invalid type: null, expected a string"},
      {R"({"url":"a","url":"b"})", "duplicate field `url`"},
      {"[\"a\",\"b\"]", "invalid length 2"},
      {R"({"url":"https://elsewhere.example/vantorel/vantorel/releases/tag/v9.0.0"})", "not a GitHub HTTPS"},
      {"{\"url\":\"" + release("v1.5") + "\"}", "not a stable display version"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    SOFTWARE_UPDATE_URL().set("stale");
    auto s = service(200, row.body);
    auto result = check_software_update_blocking(s->url("/version/latest"));
    if (*row.error == '\0') {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(software_update_url(), release("v1.5.4"));
    } else {
      ASSERT_FALSE(result);
      // The rows hold only a fragment of each message, hence a search rather than a comparison.
      EXPECT_NE(result.error().message().find(row.error), std::string::npos) << result.error().message();
      EXPECT_EQ(software_update_url(), "");
    }
  }
}

TEST_F(SoftwareUpdateTest, AnOversizedReplyOrARedirectToPlainHttpFailsTheCheck) {
  // A valid reply padded past the cap, and a plaintext service the check is sent to.
  LoopbackServer plain;
  // plain is declared before s, whose handler uses it, and is therefore destroyed after it.
  plain.set_handler([&](const auto&) { return Reply{200, reply_of("v1.5.4")}; });
  auto ctx = san_ctx();
  LoopbackServer s(ctx.get());
  s.set_handler([&](const qmzs_http::testing::ReceivedRequest& r) {
    // The padding is 2097152 spaces, twice the cap. Whitespace after the value is otherwise
    // accepted, as ReplyIsReadStrictly shows, so the size alone makes this reply fail.
    if (r.target == "/big") return Reply{200, reply_of("v1.5.4") + std::string(std::size_t{2} << 20, ' ')};
    return Reply{302, "", {"Location: " + plain.url("/version/latest")}};
  });
  const std::pair<const char*, const char*> rows[] = {
      {"/big", "the response body is larger than 1048576 bytes"},
      {"/down", "a redirect from https to http is not followed"},
  };
  for (const auto& [path, text] : rows) {
    SCOPED_TRACE(path);
    SOFTWARE_UPDATE_URL().set("stale");
    auto result = check_software_update_blocking(s.url(path));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find(text), std::string::npos) << result.error().message();
    EXPECT_EQ(software_update_url(), "");
  }
  // The plaintext server saw no request at all, so the redirect was refused before anything was
  // sent there.
  EXPECT_EQ(plain.requests(), 0);
}

TEST_F(SoftwareUpdateTest, ErrorStatusFailsAfterRecordingTheChoice) {
  SOFTWARE_UPDATE_URL().set("stale");
  auto s = service(404, "nothing");
  const std::string url = s->url("/version/latest");
  auto result = check_software_update_blocking(url);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Software update check failed with HTTP status: 404 Not Found");
  EXPECT_EQ(software_update_url(), "");
  // The built-in library did reach the server, so it is remembered although the check failed. The
  // single connection shows that an error status causes no second attempt.
  EXPECT_EQ(tls::cached_tls_type(url), TlsType::LibraryTls);
  EXPECT_EQ(s->connections(), 1);
}

TEST_F(SoftwareUpdateTest, SystemServiceIsTriedOnceAndThenUsedDirectly) {
  allow_insecure_fallback();  // plays no part here: verification stays on
  // The built-in library refuses this certificate and the system service accepts it; the counts
  // below rest on that.
  auto ctx = cn_only_ctx();
  LoopbackServer s(ctx.get());
  s.set_handler([&](const auto&) { return Reply{200, reply_of("v1.5.4")}; });
  const std::string url = "https://localhost:" + std::to_string(s.port()) + "/version/latest";
  ASSERT_TRUE(check_software_update_blocking(url));
  // A refused handshake counts as a connection but not as a request, which gives 2 and 1 after the
  // first check. The second check starts from the cached choice and adds one of each.
  EXPECT_EQ((std::pair{s.connections(), s.requests()}), (std::pair{2, 1}));
  EXPECT_EQ(tls::cached_tls_type(url), TlsType::NativeTls);
  ASSERT_TRUE(check_software_update_blocking(url));
  EXPECT_EQ((std::pair{s.connections(), s.requests()}), (std::pair{3, 2}));
  // Both checks of the process send the same device_id.
  const auto seen = s.received();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, seen[1].body);

  // A self-signed leaf: two verifying attempts, then the error; nothing is accepted.
  auto self = self_signed_ctx();
  LoopbackServer refused(self.get());
  SOFTWARE_UPDATE_URL().set("stale");
  auto result = check_software_update_blocking(refused.url("/version/latest"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("transport error for ")) << result.error().message();
  // No choice is cached for this server, so both back-ends are tried, and neither gets as far as
  // sending the request body.
  EXPECT_EQ(refused.connections(), 2);
  EXPECT_EQ(refused.requests(), 0);
  EXPECT_EQ(software_update_url(), "");
}

}  // namespace
}  // namespace libvantorel::common

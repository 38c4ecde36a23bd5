/*
 * Runs custom tools against a local WebHook server and checks both ends: the request the hook
 * received and the report and published values that came of its reply. The fixture owns the server
 * and the HTTP client, MakeTool decodes a tool for a given URL, and Run executes it while looking
 * for the secret in the output. A test sets the reply first, then runs the tool, then reads the
 * recorded requests. CrashCapture shows which failures stay out of crash reporting.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "05_http/httpclient/client.h"
#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tooltest/crash_capture.h"
#include "07_strategy/strategy/tool/tooltest/fake_input.h"
#include "07_strategy/strategy/tool/tooltest/tool_text.h"
#include "07_strategy/strategy/tool/tooltest/web_hook.h"

namespace qv::tool {
namespace {

using nlohmann::json;
using stratutil::Value;
using tooltest::Written;

constexpr const char* kKey = "hook-key";
// Distinctive text, so that a plain substring search in Run finds it wherever it leaks.
constexpr const char* kSecret = "s3cr3t-never-shown";

using tooltest::WebHook;

class CustomTest : public ::testing::Test {
 protected:
  // Without sign, the key and secret are left out of the document altogether rather than sent as
  // empty strings. A document that does not decode fails the test and gives a null tool.
  ToolPtr MakeTool(const std::string& url, bool sign = true) {
    json doc = {{"type", "custom"},
                {"context_id", "h"},
                {"url", url},
                {"payload", {"{{symbol}}", "{{tools.rsi.value:0}}"}}};
    if (sign) {
      doc["key"] = kKey;
      doc["secret"] = kSecret;
    }
    auto t = FromJSON(doc);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t ? *t : nullptr;
  }

  // Tests that expect a request go through here, because the client must be put into the input
  // before Exec.
  ReportPtr Run(const Tool& t, tooltest::FakeInput& in) {
    in.http_client = client_;
    ReportPtr r = t.Exec(in);
    // Nothing a user or a log can see holds the secret.
    EXPECT_EQ(Written(*r).find(kSecret), std::string::npos);
    for (const auto& [path, v] : in.published) {
      EXPECT_EQ(stratutil::FormatValue(v).find(kSecret), std::string::npos);
    }
    return r;
  }

  // The server is declared before the client, so the client is destroyed first. GoogleTest builds
  // a new fixture for each test, so no reply or recorded request carries over.
  WebHook hook_{kSecret};
  std::shared_ptr<httpclient::Client> client_ = httpclient::New(10 * kSecond);
};

TEST_F(CustomTest, SendsTheSignedPayloadAndMapsEveryReply) {
  tooltest::CrashCapture crashes;
  ToolPtr t = MakeTool(hook_.URL("/hook/permit?strategy=1"));
  struct Case {
    int status;
    const char* body;
    const char* want;  // the report
  };
  // An object without "permit" reads as false. For a status such as 404, the hook's message comes
  // first, then the reason phrase when the body or the message is empty. A body that is not JSON
  // is reported as unreadable whatever the phrase, as with 418. From 500 up the body is not used:
  // "later" does not appear in the text for 503.
  const Case cases[] = {
      {200, R"({"permit":true})", R"({"type":"custom","permit":true})"},
      {200, R"({"permit":false})", R"({"type":"custom","permit":false})"},
      {200, R"({})", R"({"type":"custom","permit":false})"},
      {200, R"({"permit":true,"x":1})", R"({"type":"custom","permit":true})"},
      {200, "permit",
       R"({"type":"custom","error":"cannot read from the response body: invalid JSON"})"},
      {200, R"({"permit":"yes"})",
       R"({"type":"custom","error":"cannot read from the response body: invalid permit"})"},
      {204, "", R"({"type":"custom","error":"bad request: invalid status code [204]"})"},
      {404, "", R"({"type":"custom","error":"bad request: not found"})"},
      {404, R"({"message":"no such rule"})",
       R"({"type":"custom","error":"bad request: no such rule"})"},
      {422, R"({"message":""})",
       R"({"type":"custom","error":"bad request: unprocessable entity"})"},
      {418, "<html>",
       R"({"type":"custom","error":"cannot read from the response body: invalid JSON"})"},
      // The user's own hook is down: the user reads why, and nothing is
      // crash-reported.
      {500, "", R"({"type":"custom","error":"cannot send a request: internal server error"})"},
      {503, R"({"message":"later"})",
       R"({"type":"custom","error":"cannot send a request: service unavailable"})"},
  };
  for (const Case& c : cases) {
    hook_.Reply(c.status, c.body);
    // Clearing before the run makes the count of one below belong to this case alone, so a
    // repeated request would show.
    hook_.Clear();
    tooltest::FakeInput in;
    ReportPtr r = Run(*t, in);
    EXPECT_EQ(Written(*r), c.want) << c.status << " " << c.body;
    json want = json::parse(c.want);
    // The expected report also tells which context value to look for: a refusal publishes "error",
    // a decision publishes "permit".
    if (want.contains("error")) {
      EXPECT_EQ(in.Published("tools.h.error"), Value(want["error"].get<std::string>()));
    } else {
      EXPECT_EQ(in.Published("tools.h.permit"), Value(want["permit"].get<bool>()));
    }
    std::vector<WebHook::Seen> seen = hook_.Requests();
    // ASSERT rather than EXPECT, since the lines below read seen[0].
    ASSERT_EQ(seen.size(), 1u) << c.status;
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/hook/permit?strategy=1");
    // The symbol fills the first string; nothing was published for rsi, so the second falls back
    // to the 0 written after its colon.
    EXPECT_EQ(seen[0].body, R"(["BTC_USDT","0"])");
    EXPECT_EQ(seen[0].header.Get("Custom-Key"), kKey);
    EXPECT_TRUE(seen[0].header.Has("Custom-Signature"));
  }
  EXPECT_TRUE(crashes.Texts().empty());
}

TEST_F(CustomTest, UnsignedRequestsAndFilledPayload) {
  hook_.Reply(200, R"({"permit":true})");
  ToolPtr t = MakeTool(hook_.URL("/open"), false);
  tooltest::FakeInput in;
  // With a value stored under rsi, the same template sends 42 in place of its default 0.
  in.SetContextData(stratutil::ContextID::Unchecked("rsi"), "value", Decimal::FromInt(42));
  EXPECT_TRUE(Run(*t, in)->Permits());
  std::vector<WebHook::Seen> seen = hook_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"(["BTC_USDT","42"])");
  std::vector<std::string> custom;
  // Gathering the names by prefix proves that the key and signature headers are absent, while the
  // timestamp is sent even unsigned.
  for (const auto& [name, value] : seen[0].header.fields()) {
    if (name.starts_with("Custom-")) custom.push_back(name);
  }
  EXPECT_EQ(custom, std::vector<std::string>{"Custom-Timestamp"});

  // An empty payload sends [].
  hook_.Clear();
  // Clear dropped only the recorded requests; the reply 200 set above still answers this tool.
  auto bare = FromJSON(json{{"type", "custom"}, {"url", hook_.URL("/bare")}});
  ASSERT_TRUE(bare.has_value());
  tooltest::FakeInput plain;
  EXPECT_TRUE(Run(**bare, plain)->Permits());
  ASSERT_EQ(hook_.Requests().size(), 1u);
  EXPECT_EQ(hook_.Requests()[0].body, "[]");
}

TEST_F(CustomTest, RedirectsAreNotFollowed) {
  hook_.Reply(302, "", hook_.URL("/elsewhere"));
  tooltest::FakeInput in;
  EXPECT_EQ(Written(*Run(*MakeTool(hook_.URL("/hook")), in)),
            R"({"type":"custom","error":"bad request: invalid status code [302]"})");
  // A followed redirect would leave a second request, for /elsewhere.
  ASSERT_EQ(hook_.Requests().size(), 1u);
  EXPECT_EQ(hook_.Requests()[0].target, "/hook");
}

TEST_F(CustomTest, TransportFailures) {
  tooltest::CrashCapture crashes;
  struct Case {
    std::string url;
    const char* want;
  };
  // A port nobody listens on: the server of a second hook, closed again.
  std::string closed_url;
  {
    // The inner scope destroys this server before its URL is used, leaving a port that was valid a
    // moment ago.
    WebHook gone(kSecret);
    closed_url = gone.URL("/hook");
  }
  // Each want is only a prefix, since the port and the client's own error text vary. The last two
  // URLs decode without complaint and are refused when the request is made.
  const Case cases[] = {
      {closed_url, "cannot send a request: GET http://127.0.0.1:"},
      {"ftp://127.0.0.1/hook", "cannot send a request: the URL must use http or https"},
      {"/hook", "cannot send a request: the URL must use http or https"},
  };
  for (const Case& c : cases) {
    tooltest::FakeInput in;
    json report = json::parse(Written(*Run(*MakeTool(c.url), in)));
    EXPECT_EQ(report["type"], "custom");
    EXPECT_TRUE(report["error"].get<std::string>().starts_with(c.want)) << report.dump();
  }
  EXPECT_TRUE(crashes.Texts().empty());

  // A cancelled run is interrupted and reported to nobody.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the run means the context is already done when Exec starts, so the outcome
  // does not depend on timing.
  cancel();
  tooltest::FakeInput cancelled(asset::Symbol("BTC", "USDT"), ctx);
  ReportPtr r = Run(*MakeTool(hook_.URL("/hook")), cancelled);
  EXPECT_EQ(Written(*r), R"({"type":"custom","error":"interrupted"})");
  EXPECT_TRUE(r->IsInterrupted());
  EXPECT_TRUE(crashes.Texts().empty());
}

TEST_F(CustomTest, BackTestsAskNobody) {
  tooltest::FakeInput in;
  // A working client is supplied so that an attempted call would reach the hook and be recorded.
  in.http_client = client_;
  ReportPtr r = MakeTool(hook_.URL("/hook"))->ExecHistorical(in);
  EXPECT_TRUE(r->Permits());
  EXPECT_TRUE(in.published.empty());
  EXPECT_TRUE(hook_.Requests().empty());
}

TEST_F(CustomTest, ValidationAndJSON) {
  struct Case {
    const char* url;
    const char* want;
  };
  // "not a uri" passes decoding; the refusal comes from Validate.
  const Case cases[] = {
      {"https://hooks.example.com/a?b=c", ""},
      {"", "url: cannot be blank."},
      {"not a uri", "url: must be a valid request URI."},
  };
  for (const Case& c : cases) {
    qv::Error err = MakeTool(c.url)->Validate();
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.url;
  }
  // The keys stand in the order MarshalJSON writes them, so the dump must equal the input exactly.
  const char* doc =
      R"({"type":"custom","bind_err":true,"context_id":"h","description":"d","url":"https://x/y",)"
      R"("key":"k","secret":"s","payload":["{{symbol}}"]})";
  auto t = FromJSON(json::parse(doc));
  ASSERT_TRUE(t.has_value());
  nlohmann::ordered_json out;
  ASSERT_FALSE((*t)->MarshalJSON(out));
  EXPECT_EQ(out.dump(), doc);
  tooltest::FakeBindInput bind;
  EXPECT_EQ((*t)->Bind(bind).Text(), "error");
  // The same out is used again: MarshalJSON starts from a new object, so no key of the earlier
  // tool remains. Unset fields, key and secret among them, are left out.
  ASSERT_FALSE(MakeTool("https://x/y", false)->MarshalJSON(out));
  EXPECT_EQ(out.dump(), R"({"type":"custom","context_id":"h","url":"https://x/y",)"
                        R"("payload":["{{symbol}}","{{tools.rsi.value:0}}"]})");
}

}  // namespace
}  // namespace qv::tool

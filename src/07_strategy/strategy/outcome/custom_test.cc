/*
 * Runs decoded "custom" outcomes against a local web hook and compares three things: the report's
 * JSON, the values published to the run's context and the requests the hook recorded. Make turns
 * its arguments into a document and decodes it, and Run executes the outcome through the fixture's
 * HTTP client while checking that the secret stays hidden. The hook keeps its requests until
 * Clear, so a test that sends several clears between them to count the requests of one run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "05_http/httpclient/client.h"
#include "07_strategy/strategy/outcome/outcometest/fake_input.h"
#include "07_strategy/strategy/outcome/registry.h"
#include "07_strategy/strategy/tool/tooltest/crash_capture.h"
#include "07_strategy/strategy/tool/tooltest/fake_input.h"
#include "07_strategy/strategy/tool/tooltest/web_hook.h"

namespace qv::outcome {
namespace {

using outcometest::Decode;
using outcometest::Dump;
using stratutil::Value;
using tooltest::WebHook;

constexpr const char* kKey = "hook-key";
constexpr const char* kSecret = "s3cr3t-never-shown";

// GoogleTest builds a new fixture for each test, so a reply or request left in the hook by one
// test cannot reach the next.
class CustomTest : public ::testing::Test {
 protected:
  // A false flag or an empty payload leaves the member out of the document altogether instead of
  // writing it empty. Decoding does not validate the URL, which lets the tests below make outcomes
  // with bad ones.
  OutcomePtr Make(const std::string& url, bool key = true, bool secret = true,
                  const std::string& payload = R"(["{{symbol}}","{{tools.rsi.value:none}}"])") {
    std::string doc = R"({"type":"custom","context_id":"n","url":")" + url + "\"";
    if (key) doc += std::string(R"(,"key":")") + kKey + "\"";
    if (secret) doc += std::string(R"(,"secret":")") + kSecret + "\"";
    if (!payload.empty()) doc += R"(,"payload":)" + payload;
    auto o = Decode(doc + "}");
    // The streamed text is evaluated only when the expectation fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(o.has_value()) << o.error().Text();
    return o ? *o : nullptr;
  }

  // The client must be set before Exec, because the outcome takes it from the input when it sends.
  ReportPtr Run(const Outcome& o, outcometest::FakeInput& in) {
    in.http_client = client_;
    ReportPtr r = o.Exec(in);
    // Nothing a user or a log can see holds the secret.
    EXPECT_EQ(Dump(*r).find(kSecret), std::string::npos);
    // Published values are searched as well as the report, since a failure's text is stored in the
    // context too.
    for (const auto& [path, v] : in.published) {
      EXPECT_EQ(stratutil::FormatValue(v).find(kSecret), std::string::npos);
    }
    return r;
  }

  WebHook hook_{kSecret};
  std::shared_ptr<httpclient::Client> client_ = httpclient::New(10 * kSecond);
};

TEST_F(CustomTest, PostsTheSignedPayloadAndMapsEveryReply) {
  tooltest::CrashCapture crashes;
  OutcomePtr o = Make(hook_.URL("/hook/notify?strategy=1"));
  struct Case {
    int status;
    const char* body;
    const char* want;  // the report
  };
  // A message is used only when it is a non-empty string: an empty body or an empty message falls
  // back to the reason phrase in lower case, while broken JSON or a numeric message gives a
  // reading error. For 503 the hook's "later" must not appear, because the client turns the reply
  // into an error before its body is looked at.
  const Case cases[] = {
      {204, "", R"({"type":"custom"})"},
      {200, R"({"ok":true})",
       R"({"type":"custom","error":"bad request: invalid status code [200]"})"},
      {202, "", R"({"type":"custom","error":"bad request: invalid status code [202]"})"},
      {422, R"({"message":"no such rule"})",
       R"({"type":"custom","error":"bad request: no such rule"})"},
      {422, "", R"({"type":"custom","error":"bad request: unprocessable entity"})"},
      {404, R"({"message":""})", R"({"type":"custom","error":"bad request: not found"})"},
      {400, "<html>",
       R"({"type":"custom","error":"cannot read from the response body: invalid JSON"})"},
      {400, R"({"message":5})",
       R"({"type":"custom","error":"cannot read from the response body: invalid message"})"},
      {503, R"({"message":"later"})",
       R"({"type":"custom","error":"cannot send a request: service unavailable"})"},
      {500, "", R"({"type":"custom","error":"cannot send a request: internal server error"})"},
  };
  for (const Case& c : cases) {
    hook_.Reply(c.status, c.body);
    // Without this the size check below would also count the requests of earlier cases.
    hook_.Clear();
    outcometest::FakeInput in;
    // Fills the second template of the default payload, so the body becomes "BTC_USDT" and "28.5",
    // with the number sent as a string.
    in.SetToolData("rsi", "value", Decimal::MustParse("28.5"));
    ReportPtr r = Run(*o, in);
    EXPECT_EQ(Dump(*r), c.want) << c.status << " " << c.body;
    EXPECT_EQ(r->Failed(), c.status != 204);
    if (c.status == 204) {
      // Success publishes nothing because the report's UpdateContext is empty; a failure publishes
      // its error alone, under the context id "n" that Make writes.
      EXPECT_TRUE(in.published.empty());
    } else {
      ASSERT_EQ(in.published.size(), 1u);
      EXPECT_EQ(in.published[0].first, "outcomes.n.error");
    }
    std::vector<WebHook::Seen> seen = hook_.Requests();
    ASSERT_EQ(seen.size(), 1u) << c.status;
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/hook/notify?strategy=1");
    EXPECT_EQ(seen[0].body, R"(["BTC_USDT","28.5"])");
    EXPECT_EQ(seen[0].header.Get("Custom-Key"), kKey);
    EXPECT_TRUE(seen[0].header.Has("Custom-Signature"));
  }
  // Every failure here is the user's hook refusing or being down: none is
  // an internal fault.
  EXPECT_TRUE(crashes.Texts().empty());
}

TEST_F(CustomTest, HeadersFollowTheCredentialsAndDefaultsFillThePayload) {
  hook_.Reply(204, "");
  struct Case {
    bool key;
    bool secret;
    std::vector<std::string> want;
  };
  // The key header depends on the key alone and the signature on the secret alone; the timestamp
  // is sent in every case.
  const Case cases[] = {
      {true, false, {"Custom-Key", "Custom-Timestamp"}},
      {false, false, {"Custom-Timestamp"}},
      {false, true, {"Custom-Signature", "Custom-Timestamp"}},
  };
  for (const Case& c : cases) {
    hook_.Clear();
    // No tool data is set here, so the second template falls back to the default after its colon,
    // "none".
    outcometest::FakeInput in;
    EXPECT_EQ(Dump(*Run(*Make(hook_.URL("/h"), c.key, c.secret), in)), R"({"type":"custom"})");
    std::vector<WebHook::Seen> seen = hook_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"(["BTC_USDT","none"])");
    std::vector<std::string> custom;
    for (const auto& [name, value] : seen[0].header.fields()) {
      if (name.starts_with("Custom-")) custom.push_back(name);
    }
    // Sorted so that the comparison does not depend on the order in which the headers were sent.
    std::sort(custom.begin(), custom.end());
    EXPECT_EQ(custom, c.want);
  }

  // With no payload member the hook still gets valid JSON, an empty array, not an empty body.
  hook_.Clear();
  outcometest::FakeInput in;
  Run(*Make(hook_.URL("/bare"), false, false, ""), in);
  ASSERT_EQ(hook_.Requests().size(), 1u);
  EXPECT_EQ(hook_.Requests()[0].body, "[]");
}

TEST_F(CustomTest, RedirectsAndOtherSchemesAreRefused) {
  // The redirect points back at the same hook, so following it would show as a second request; a
  // single one for "/hook" proves that it was not followed.
  hook_.Reply(307, "", hook_.URL("/elsewhere"));
  outcometest::FakeInput in;
  EXPECT_EQ(Dump(*Run(*Make(hook_.URL("/hook")), in)),
            R"({"type":"custom","error":"bad request: invalid status code [307]"})");
  ASSERT_EQ(hook_.Requests().size(), 1u);
  EXPECT_EQ(hook_.Requests()[0].target, "/hook");

  // "/hook" has no scheme. Validate accepts such a path, so the refusal has to come when the
  // request is sent.
  for (const char* url : {"ftp://127.0.0.1/hook", "file:///etc/passwd", "/hook"}) {
    outcometest::FakeInput other;
    EXPECT_EQ(
        Dump(*Run(*Make(url), other)),
        R"({"type":"custom","error":"cannot send a request: the URL must use http or https"})")
        << url;
  }
}

TEST_F(CustomTest, UnreachableAndInterrupted) {
  std::string closed_url;
  {
    // The inner scope destroys this hook before the run, which leaves a URL with no server behind
    // it.
    WebHook gone(kSecret);
    closed_url = gone.URL("/hook");
  }
  outcometest::FakeInput in;
  ReportPtr r = Run(*Make(closed_url), in);
  const std::string text = Dump(*r);
  // Only the start is compared, since the port differs between runs; the path must not appear in
  // the text at all.
  EXPECT_TRUE(text.starts_with(
      R"({"type":"custom","error":"cannot send a request: POST http://127.0.0.1:)"))
      << text;
  EXPECT_EQ(text.find("/hook"), std::string::npos) << text;

  // The context is cancelled before Exec while the hook is up, so the interruption can only come
  // from the context. It must be reported as such and not as a failed request.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  outcometest::FakeInput cancelled(asset::Symbol("BTC", "USDT"), ctx);
  r = Run(*Make(hook_.URL("/hook")), cancelled);
  EXPECT_EQ(Dump(*r), R"({"type":"custom","error":"interrupted"})");
  EXPECT_TRUE(r->IsInterrupted());
}

TEST_F(CustomTest, ValidationAndBinding) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://hooks.example.com/a?b=c", ""},
      {"/relative/path", ""},
      {"", "url: cannot be blank."},
      {"relative/path", "url: must be a valid request URI."},
  };
  // An absolute path counts as a valid request URI, but a path without the leading slash does not.
  for (const Case& c : cases) {
    qv::Error err = Make(c.url)->Validate();
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.url;
  }
  tooltest::FakeBindInput bind;
  EXPECT_FALSE(Make("https://x/y")->Bind(bind));
  // The bind error comes from the document itself through the plain binder; neither this outcome
  // nor the working one may subscribe to anything.
  auto failing = Decode(R"({"type":"custom","bind_err":true,"url":"https://x/y"})");
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ((*failing)->Bind(bind).Text(), "error");
  EXPECT_EQ(bind.subscribe_calls, 0);
}

}  // namespace
}  // namespace qv::outcome

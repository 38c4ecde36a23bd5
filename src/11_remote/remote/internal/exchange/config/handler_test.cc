// The exchange configuration and identity API and its topic.
#include "11_remote/remote/internal/exchange/config/handler.h"

#include <gtest/gtest.h>

#include "01_vocab/base/ids.h"
#include "11_remote/remote/remotetest/env.h"

namespace qv::remote::exchangeconfigs {
namespace {

using testing::Env;
using testing::NextMessage;
using testing::Reply;
using P = user::Permissions;

// The fixture gives each test an Env of its own and a cookie that may read and write configs and
// read identities. Requests go out through Call with that cookie, while Stored looks past the API
// at the record itself, so a test can compare what is answered with what is kept.
class ExchangeConfigAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = Env::WithCookie(env_.CookieWith(P::kExchangeConfigsRead | P::kExchangeConfigsWrite |
                                         P::kExchangeIdentitiesRead));
  }
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return env_.Call(method, target, body, h_);
  }
  // EXPECT is used here because ASSERT needs a function that returns void. After a failed create
  // the test therefore runs on, so the first failure printed is the one to look at.
  nlohmann::json Create(const std::string& body) {
    Reply r = Call("POST", "/api/exchange/configs", body);
    EXPECT_EQ(r.status, 201) << body << " -> " << r.body;
    return r.JSON();
  }
  // The stored scheme, credentials included.
  nlohmann::json Stored(const std::string& id) {
    // The id has to belong to a stored config, since the result is dereferenced at once.
    auto c = env_.system->FetchExchangeConfigByID(Context(), id);
    return nlohmann::json::parse(*c->Scheme->Value());
  }

  Env env_;
  testing::Headers h_;
};

TEST_F(ExchangeConfigAPITest, AnswersNeverShowSecrets) {
  // The same secret text goes into each of the three scheme shapes, so one search for s3cret
  // covers them all further down.
  nlohmann::json binance =
      Create(R"({"name":"b","scheme":{"type":"binance","key":"pub","secret":"s3cret"}})");
  EXPECT_EQ(binance["scheme"]["secret"], "");
  EXPECT_EQ(binance["scheme"]["key"], "");  // the record counts the API key as a secret too
  EXPECT_EQ(binance["identity"]["type"], "binance");
  nlohmann::json custom = Create(
      R"({"name":"c","scheme":{"type":"custom","url":{"http":"http://x","ws":"ws://x"},"key":"k","secret":"s3cret"}})");
  // The custom scheme leaves the field out altogether, where binance answers with an empty one.
  EXPECT_FALSE(custom["scheme"].contains("secret"));
  nlohmann::json paper = Create(
      R"({"name":"p","scheme":{"type":"paper","cash":{"asset":"USDT","quantity":"5"},"source":{"type":"coinbase","key":"k","secret":"s3cret"}}})");
  // A paper scheme carries its source's credentials one level down, so the blanking has to reach
  // nested schemes as well.
  EXPECT_EQ(paper["scheme"]["source"]["secret"], "");
  // Each id is checked from both sides: the answer's whole text must lack the secret, under
  // whatever field, and the stored scheme must still hold it. Blanking the record instead of the
  // answer would pass the first check and fail the second.
  for (const auto& c : {binance, custom, paper}) {
    std::string id = c["id"];
    Reply fetched = Call("GET", "/api/exchange/configs/" + id);
    EXPECT_EQ(fetched.body.find("s3cret"), std::string::npos) << fetched.body;
    EXPECT_NE(Stored(id).dump().find("s3cret"), std::string::npos);
  }
  Reply page = Call("GET", "/api/exchange/configs?limit=10&page=1");
  EXPECT_EQ(page.JSON()["configs"].size(), 3u);
  EXPECT_EQ(page.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(Call("GET", "/api/exchange/configs/count").JSON(), nlohmann::json({{"count", 3}}));
  EXPECT_EQ(Call("GET", "/api/exchange/configs").Message(), "invalid limit");
  // Three configs at two per page make two pages. Page 5 lies past them and answers an empty
  // array, not null or an error, with page_count still 2.
  Reply past = Call("GET", "/api/exchange/configs?limit=2&page=5");
  EXPECT_EQ(past.JSON()["configs"], nlohmann::json::array());
  EXPECT_EQ(past.JSON()["page_count"], 2);
}

TEST_F(ExchangeConfigAPITest, CreateRefusals) {
  // This config takes the name b and brings the binance identity that some of the cases below run
  // into.
  nlohmann::json b = Create(R"({"name":"b","scheme":{"type":"binance","key":"k","secret":"s"}})");
  std::string binance_identity = b["identity"]["id"];
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // An unknown scheme type or a malformed identity id is answered as "invalid JSON body". A
  // well-formed id that belongs to no identity gets as far as the lookup and answers 404.
  const Case cases[] = {
      {R"({"name":"x","scheme":{"type":"kraken"}})", 400, "invalid JSON body"},
      {R"({"name":"x","scheme":{"type":"binance","key":"k","secret":"s"},"identity_id":"bad"})",
       400, "invalid JSON body"},
      {R"({"name":"x","scheme":{"type":"binance","key":"k","secret":"s"},"identity_id":")" +
           NewSortableID() + R"("})",
       404, "not found"},
      // An identity records for one exchange type only.
      {R"({"name":"x","scheme":{"type":"coinbase","key":"k","secret":"s"},"identity_id":")" +
           binance_identity + R"("})",
       400, "invalid identity"},
      {R"({"name":"x","scheme":{"type":"binance","key":"k"}})", 400, "invalid scheme"},
      {R"({"name":"x"})", 400, "invalid scheme"},
      {R"({"name":"b","scheme":{"type":"binance","key":"k","secret":"s"}})", 400,
       "name is already in use"},
      {R"({"name":"a b","scheme":{"type":"binance","key":"k","secret":"s"}})", 400, "invalid name"},
  };
  for (const Case& c : cases) {
    Reply r = Call("POST", "/api/exchange/configs", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.Message(), c.message) << c.body;
    // A Location header belongs to a created config, so a refusal must carry none.
    EXPECT_FALSE(r.HasHeader("location")) << c.body;
  }
  // The same type: bound to the stored identity, with its Location.
  Reply same =
      Call("POST", "/api/exchange/configs",
           R"({"name":"b2","scheme":{"type":"binance","key":"k","secret":"s"},"identity_id":")" +
               binance_identity + R"("})");
  ASSERT_EQ(same.status, 201) << same.body;
  EXPECT_EQ(same.JSON()["identity"]["id"], binance_identity);
  EXPECT_EQ(same.Header("location"),
            "/api/exchange/configs/" + same.JSON()["id"].get<std::string>());
  Reply identities = Call("GET", "/api/exchange/identities?limit=10&page=1");
  ASSERT_EQ(identities.status, 200);
  // Both configs share the one identity, so the list has a single entry. It also shows that the
  // refused creates above left no identity behind.
  EXPECT_EQ(identities.JSON()["identities"].size(), 1u);
  EXPECT_EQ(identities.JSON()["page_count"], 1);
}

// The steps build on each other: the config starts as binance and turns into coinbase halfway, so
// their order matters.
TEST_F(ExchangeConfigAPITest, UpdatesKeepSecretsAndIdentities) {
  nlohmann::json b =
      Create(R"({"name":"b","scheme":{"type":"binance","key":"k","secret":"s3cret"}})");
  std::string id = b["id"];
  std::string identity = b["identity"]["id"];
  std::string route = "/api/exchange/configs/" + id;

  // Sent back as fetched: the stored secret stays, so does the identity.
  nlohmann::json fetched = Call("GET", route).JSON();
  // null leaves the identity as it is, whereas "" further down asks for a new one.
  fetched["identity_id"] = nullptr;
  EXPECT_EQ(Call("PATCH", route, fetched.dump()).status, 204);
  EXPECT_EQ(Stored(id)["secret"], "s3cret");
  EXPECT_EQ(Call("GET", route).JSON()["identity"]["id"], identity);

  // Another type: nothing carries over, the scheme is checked as sent.
  Reply changed = Call("PATCH", route, R"({"scheme":{"type":"coinbase","key":"k","secret":""}})");
  EXPECT_EQ(changed.status, 400);
  EXPECT_EQ(changed.Message(), "invalid scheme");
  // The refused PATCH must leave the stored scheme untouched, type included.
  EXPECT_EQ(Stored(id)["type"], "binance");
  // With a secret of its own it takes: and a new identity of its type.
  EXPECT_EQ(
      Call("PATCH", route, R"({"scheme":{"type":"coinbase","key":"k","secret":"c0in"}})").status,
      204);
  nlohmann::json now = Call("GET", route).JSON();
  EXPECT_EQ(now["identity"]["type"], "coinbase");
  EXPECT_NE(now["identity"]["id"], identity);

  // "" asks for a new identity, an id binds a stored one of the same type.
  std::string before = now["identity"]["codename"];
  EXPECT_EQ(Call("PATCH", route, R"({"identity_id":""})").status, 204);
  nlohmann::json fresh = Call("GET", route).JSON();
  EXPECT_NE(fresh["identity"]["id"], now["identity"]["id"]);
  EXPECT_EQ(fresh["identity"]["type"], "coinbase");
  EXPECT_EQ(Call("PATCH", route, R"({"identity_id":")" + identity + R"("})").Message(),
            "invalid identity");  // binance's
  EXPECT_EQ(Call("PATCH", route, R"({"identity_id":"bad"})").Message(), "invalid JSON body");
  EXPECT_EQ(Call("PATCH", route, R"({"identity_id":")" + NewSortableID() + R"("})").status, 404);
  EXPECT_EQ(Call("PATCH", "/api/exchange/configs/" + NewSortableID(), "{}").status, 404);
  // The refused changes to this config left its identity as it was.
  EXPECT_EQ(Call("GET", route).JSON()["identity"]["id"], fresh["identity"]["id"]);
}

TEST_F(ExchangeConfigAPITest, ActivationAndDeletion) {
  Reply none = Call("GET", "/api/exchange/configs/active");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.Message(), "config not activated");
  std::string other = env_.AddPaperConfig("older");
  // Created second, so this is the config that an activation without an id picks.
  std::string id = env_.AddPaperConfig("paper");
  auto ws = env_.Dial(Env::WithCookie(env_.CookieWith(P::kExchangeConfigsRead)));
  ASSERT_TRUE(ws);
  // The subscription has to stand before the activation, or the announcement could go out with
  // nobody following.
  ASSERT_TRUE(Env::Subscribe(**ws, "activation@exchange.configs.active"));

  EXPECT_EQ(Call("PUT", "/api/exchange/configs/active", R"({"id":"x"})").Message(),
            "invalid JSON body");
  EXPECT_EQ(Call("PUT", "/api/exchange/configs/active", "{}").status, 204);  // the last used
  // The refused PUT must announce nothing: its message would be read here first.
  nlohmann::json announced = NextMessage(**ws);
  EXPECT_EQ(announced["topic"], "pub~activation@exchange.configs.active");
  EXPECT_EQ(announced["payload"]["id"], id);
  Reply active = Call("GET", "/api/exchange/configs/active");
  ASSERT_EQ(active.status, 200);
  EXPECT_EQ(active.JSON()["id"], id);
  EXPECT_EQ(active.JSON()["scheme"]["source"]["secret"], "");

  Reply refused = Call("DELETE", "/api/exchange/configs/" + id);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Message(), "operation cannot be performed on an active config");
  // Deleting an unknown id also answers 204, so for the other config the status alone proves
  // little; the 404 from the GET after it does.
  EXPECT_EQ(Call("DELETE", "/api/exchange/configs/" + NewSortableID()).status, 204);
  EXPECT_EQ(Call("DELETE", "/api/exchange/configs/" + other).status, 204);
  EXPECT_EQ(Call("GET", "/api/exchange/configs/" + other).status, 404);
}

}  // namespace
}  // namespace qv::remote::exchangeconfigs

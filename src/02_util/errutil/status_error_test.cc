/*
 * Checks how status errors are built, read, mapped and combined, largely through the code and text
 * they give. The Detect table covers the mapping row by row; the checks after it look at which
 * error comes back and what cause it keeps.
 */
#include "02_util/errutil/status_error.h"

#include <gtest/gtest.h>

#include "01_vocab/base/context.h"
#include "02_util/errutil/status_error_data.h"
#include "02_util/validation/errors.h"

namespace qv::errutil {
namespace {

const StatusError* AsStatus(const Error& e) { return e.As<StatusError>(); }

TEST(StatusErrorTest, ConstructorsAndText) {
  Error plain = New(400, "invalid scheme");
  EXPECT_EQ(plain.Text(), "invalid scheme");
  EXPECT_EQ(Wrap(NewError("boom"), 400, "invalid scheme").Text(), "invalid scheme: boom");
  // The empty format produces an empty message, which NewStatus replaces with the phrase for 404.
  EXPECT_EQ(New(404, "").Text(), "not found");
  EXPECT_EQ(New(429, "exchange {} needs to cool down", "binance").Text(),
            "exchange binance needs to cool down");
  EXPECT_EQ(NewPlain(404).Text(), "not found");
  EXPECT_EQ(NewPlain(599).Text(), "");
  EXPECT_EQ(NewPlain(504).Text(), "gateway timeout");
  // nlohmann reads a braced list of pairs that start with a string as an object, so this is an
  // object inside an object.
  Error with_data = NewWithData(400, {{"scheme_errors", {{"name", "cannot be blank"}}}}, "");
  ASSERT_NE(AsStatus(with_data)->data(), nullptr);
  EXPECT_EQ(AsStatus(with_data)->data()->dump(), R"({"scheme_errors":{"name":"cannot be blank"}})");
  // nullptr becomes a JSON null here, which WrapWithData stores as no data.
  EXPECT_EQ(AsStatus(NewWithData(400, nullptr, "x"))->data(), nullptr);
}

TEST(StatusErrorTest, CodeAndMessage) {
  EXPECT_EQ(Code(Error()), 500);
  EXPECT_EQ(Message(Error()), "internal server error");
  Error plain = NewError("disk full");
  EXPECT_EQ(Code(plain), 500);
  EXPECT_EQ(Message(plain), "internal server error");
  Error inner = New(403, "config is active");
  Error outer = WrapError(inner, "cannot delete");
  EXPECT_EQ(Code(outer), 403);
  // The wrapper's "cannot delete" is not part of the message; both lookups go down to the 403.
  EXPECT_EQ(Message(outer), "config is active");
}

TEST(StatusErrorTest, Detect) {
  struct Case {
    const char* name;
    Error in;
    int code;
    std::string text;
  };
  Error forbidden = NewWithData(403, {{"k", 1}}, "refused");
  Error unavailable = New(503, "upstream down");
  // Some rows match two rules at once and so pin the order inside Detect: ErrNoRows under a 500
  // must give 404, and ErrCanceled under a 400 must give 504.
  std::vector<Case> cases = {
      {"inner 403 itself", WrapError(forbidden, "outer"), 403, "refused"},
      {"503 re-made", unavailable, 503, "service unavailable: upstream down"},
      {"no rows first", Wrap(ErrNoRows, 500, "query"), 404, "not found"},
      {"interruption before status", Wrap(ErrCanceled, 400, "bad"), 504, "gateway timeout"},
      {"deadline", WrapError(ErrDeadlineExceeded, "fetch"), 504, "gateway timeout"},
      {"session", ErrSessionUnauthorized, 401, "unauthorized: unauthorized"},
      {"cookie", WrapError(ErrNoCookie, "x"), 401,
       "unauthorized: x: http: named cookie not present"},
      {"absent", Error(), 500, "internal server error"},
      {"plain", NewError("oops"), 500, "internal server error: oops"},
  };
  for (const auto& c : cases) {
    Error got = Detect(c.in);
    // Must be an ASSERT, as the next line reads through the pointer; a failure ends the whole
    // test, not just this row.
    ASSERT_NE(AsStatus(got), nullptr) << c.name;
    EXPECT_EQ(AsStatus(got)->code(), c.code) << c.name;
    EXPECT_EQ(got.Text(), c.text) << c.name;
  }
  EXPECT_EQ(Detect(WrapError(forbidden, "outer")), forbidden);
  EXPECT_EQ(Detect(Wrap(ErrNoRows, 500, "q")), ErrNotFound);
  EXPECT_TRUE(Detect(unavailable).Unwrap() == unavailable);
  EXPECT_FALSE(Detect(Error()).Unwrap());
  EXPECT_FALSE(Detect(ErrCanceled).Unwrap());
}

TEST(StatusErrorTest, Combine) {
  using validation::Errors;
  Error e1 = NewError("e1"), e2 = NewError("e2"), e3 = NewError("e3");
  // The empty entry between the two maps must be skipped and must not turn the result into an
  // aggregate.
  Error merged =
      Combine({Errors::ToError({{"a", e1}}), Error(), Errors::ToError({{"a", e2}, {"b", e3}})});
  const auto* map = merged.As<Errors>();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->entries().at("a"), e2);
  EXPECT_EQ(map->entries().at("b"), e3);
  EXPECT_NE(Combine({Errors::ToError({})}).As<Errors>(), nullptr);  // a map even when empty

  // One plain error is enough to prevent merging. The map then counts as a single entry beside e2,
  // hence the size of 2.
  Error mixed = Combine({Errors::ToError({{"a", e1}}), e2});
  ASSERT_NE(mixed.As<AggregateError>(), nullptr);
  EXPECT_EQ(mixed.As<AggregateError>()->errors().size(), 2u);
  // With nothing but empty errors the result is empty too, so it tests as no error.
  EXPECT_FALSE(Combine({Error(), Error()}));
}

}  // namespace
}  // namespace qv::errutil

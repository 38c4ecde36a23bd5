/*
 * Checks that RedactToken leaves clean errors alone and cuts the token from tainted ones, wherever
 * in the chain or its aggregated members it sits.
 */
#include "05_http/telegram/bot_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::telegram {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RedactTokenTest, CutsTheTokenOutOfTheWholeChain) {
  constexpr char kToken[] = "42:SECRET";
  const Error plain = NewError("POST https://api.telegram.org: bad gateway");
  EXPECT_EQ(RedactToken(plain, kToken), plain);  // nothing to cut: the same error

  struct Case {
    const char* name;
    Error err;
    Error kept;  // the interruption that stays recognisable
  };
  // Reused below at different depths, so the cases differ only in where the token hides.
  const Error quoted = NewError("GET https://api.telegram.org/bot42:SECRET/getMe: reset");
  const Case cases[] = {
      {"in the text", quoted, Error()},
      {"deep in the cause", WrapError(WrapError(quoted, "retry"), "telegram"), Error()},
      {"beside a cancellation", WrapError(ErrCanceled, "POST /bot42:SECRET/getUpdates"),
       ErrCanceled},
      {"in an aggregated member", AppendErrors(Error(), {ErrDeadlineExceeded, quoted}),
       ErrDeadlineExceeded},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error r = RedactToken(tc.err, kToken);
    EXPECT_THAT(r.Text(), HasSubstr("<redacted>"));
    // The causes are walked too, because a redacted top text would be worth little if Unwrap still
    // led to the original record.
    for (Error e = r; e; e = e.Unwrap()) EXPECT_THAT(e.Text(), Not(HasSubstr("SECRET")));
    if (tc.kept) {
      EXPECT_TRUE(r.Is(tc.kept));
    } else {
      // Without an interruption to keep, the result must have no cause at all.
      EXPECT_FALSE(r.Unwrap());
    }
  }
}

}  // namespace
}  // namespace qv::telegram

/*
 * Checks how connection errors are sorted into expected closures and real failures, and which log
 * records result. Errors are built by hand, some wrapped, and a sink that collects records in a
 * vector stands in for real logging.
 */
#include "pkg/ws/wsutil/close_error.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/context.h"

namespace qv::wsutil {
namespace {

TEST(CloseErrorTest, Classification) {
  Error normal = WrapError(NewCloseError(kStatusNormalClosure, ""), "failed to read");
  Error too_big = NewCloseError(kStatusMessageTooBig, "message too big");
  Error eof = NewError("failed to get reader: unexpected EOF");
  Error other = NewError("connection reset by peer");

  EXPECT_TRUE(IsStatus(normal, {kStatusNormalClosure}));
  EXPECT_FALSE(IsStatus(normal, {kStatusMessageTooBig}));
  EXPECT_TRUE(IsStatus(too_big, {kStatusNormalClosure, kStatusMessageTooBig}));
  EXPECT_FALSE(IsStatus(other, {kStatusNormalClosure}));
  EXPECT_FALSE(IsStatus(Error(), {kStatusNormalClosure}));

  EXPECT_TRUE(IsClosure(normal));
  EXPECT_TRUE(IsClosure(too_big));
  // Statuses in the list don't count as closures, so the same error that passed above now fails.
  EXPECT_FALSE(IsClosure(too_big, {kStatusMessageTooBig}));
  // The list affects close statuses only; this error has none and is recognized by its text.
  EXPECT_TRUE(IsClosure(eof, {kStatusMessageTooBig}));
  EXPECT_TRUE(IsClosure(WrapError(ErrClosedConn, "write")));
  EXPECT_TRUE(IsClosure(WrapError(ErrCanceled, "read")));
  EXPECT_TRUE(IsClosure(ErrDeadlineExceeded));
  EXPECT_FALSE(IsClosure(NewError("use of closed network connection")));  // identity, not text
  EXPECT_FALSE(IsClosure(other));
  EXPECT_FALSE(IsClosure(Error()));
  EXPECT_EQ(too_big.Text(), "status = 1009 and reason = \"message too big\"");
}

TEST(CloseErrorTest, LogError) {
  std::vector<LogRecord> records;
  Logger log([&](const LogRecord& r) { records.push_back(r); });
  Error too_big = NewCloseError(kStatusMessageTooBig, "");
  Error other = NewError("broken pipe");

  LogError(NewCloseError(kStatusNormalClosure, ""), true, log);
  LogError(WrapError(ErrCanceled, "read"), true, log);
  // A normal closure and a cancellation leave no record, even with the flag set to true.
  EXPECT_TRUE(records.empty());

  LogError(too_big, true, log);
  // The same error with the flag false becomes an ordinary, non-critical record.
  LogError(too_big, false, log);
  LogError(other, true, log);
  // ASSERT stops the test on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "websocket payload too big");
  EXPECT_TRUE(records[0].critical);
  EXPECT_EQ(records[0].error, too_big);
  EXPECT_EQ(records[1].message, "websocket error");
  EXPECT_FALSE(records[1].critical);
  EXPECT_EQ(records[2].message, "websocket error");
  EXPECT_EQ(records[2].error, other);
}

}  // namespace
}  // namespace qv::wsutil

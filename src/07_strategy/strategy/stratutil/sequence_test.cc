/*
 * Checks how sequence modes and operators are read from text, written back and validated, and how
 * an operator combines two booleans. Both types are fed the same texts, so a keyword of one is
 * also shown to be refused by the other. Results are compared as numbers with 0 for a refusal,
 * which works because 0 is not a valid value of either type.
 */
#include "07_strategy/strategy/stratutil/sequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "07_strategy/strategy/stratutil/errors.h"

namespace qv::stratutil {
namespace {

TEST(SequenceKeywordsTest, ReadingAndWriting) {
  struct Case {
    const char* text;
    int mode;  // 0: refused
    int op;    // 0: refused
  };
  // Case and surrounding white space do not matter: "  Full-Serial\t" reads as mode 2. A part of a
  // keyword is not enough, so "serial" is refused by both types.
  for (const Case& c : std::vector<Case>{{"partial-serial", 1, 0},
                                         {"  Full-Serial\t", 2, 0},
                                         {"serial", 0, 0},
                                         {"", 0, 0},
                                         {"AND", 0, 1},
                                         {" or ", 0, 2},
                                         {"xor", 0, 0}}) {
    auto mode = SequenceMode::Parse(c.text);
    EXPECT_EQ(mode ? mode->value() : 0, c.mode) << c.text;
    if (!mode) {
      EXPECT_EQ(mode.error(), ErrInvalidSequenceMode) << c.text;
    }
    auto op = SequenceOperator::Parse(c.text);
    EXPECT_EQ(op ? op->value() : 0, c.op) << c.text;
    if (!op) {
      EXPECT_EQ(op.error(), ErrInvalidSequenceOperator) << c.text;
    }
  }

  EXPECT_EQ(*kPartialSerial.MarshalText(), "partial-serial");
  EXPECT_EQ(*kFullSerial.MarshalText(), "full-serial");
  EXPECT_EQ(*kAnd.MarshalText(), "and");
  EXPECT_EQ(*kOr.MarshalText(), "or");
  // 0 and 3 lie just outside the valid values 1 and 2. Writing and validating must refuse them
  // with the same error.
  for (int bad : {0, 3, -1}) {
    EXPECT_EQ(SequenceMode(bad).MarshalText().error(), ErrInvalidSequenceMode);
    EXPECT_EQ(SequenceMode(bad).Validate(), ErrInvalidSequenceMode);
    EXPECT_EQ(SequenceOperator(bad).MarshalText().error(), ErrInvalidSequenceOperator);
    EXPECT_EQ(SequenceOperator(bad).Validate(), ErrInvalidSequenceOperator);
  }
  // A set error converts to true, so false here means that the value was accepted.
  EXPECT_FALSE(kFullSerial.Validate());
  EXPECT_FALSE(kOr.Validate());
}

TEST(SequenceOperatorTest, Run) {
  struct Case {
    SequenceOperator op;
    bool so_far, next, result, settled;
  };
  // A step is settled once no later operand can change the result: "and" settles on a false, "or"
  // on a true. An operator outside 1 and 2 gives false and settles at once, even for two true
  // operands.
  for (const Case& c : std::vector<Case>{{kAnd, true, true, true, false},
                                         {kAnd, true, false, false, true},
                                         {kAnd, false, true, false, true},
                                         {kOr, false, true, true, true},
                                         {kOr, true, false, true, true},
                                         {kOr, false, false, false, false},
                                         {SequenceOperator(0), true, true, false, true},
                                         {SequenceOperator(7), false, true, false, true}}) {
    auto step = c.op.Run(c.so_far, c.next);
    EXPECT_EQ(step.result, c.result) << c.op.value() << c.so_far << c.next;
    EXPECT_EQ(step.settled, c.settled) << c.op.value() << c.so_far << c.next;
  }
}

}  // namespace
}  // namespace qv::stratutil

/*
 * Checks that a non-empty string passes the Required rule.
 */
#include "validation/validation.h"
#include <gtest/gtest.h>
namespace qv::validation { namespace {
TEST(X, Y) { EXPECT_FALSE(Validate(std::string("a"), Required)); }
}}

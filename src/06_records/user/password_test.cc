#include "06_records/user/password.h"

#include <gtest/gtest.h>

namespace qv::user {
namespace {

TEST(PasswordTest, Rule) {
  struct Case {
    std::string password;
    bool ok;
  };
  std::vector<Case> cases = {
      {"Abcdef1!", true},                          // 8 bytes, every class
      {"Abcde1!", false},                          // 7 bytes
      {"Abcdefg1", false},                         // no punctuation or symbol
      {"abcdef1!", false},                         // no upper-case letter
      {"ABCDEF1!", false},                         // no lower-case letter
      {"Abcdefg!", false},                         // no number
      {"Ab 1!   ", true},                          // blanks count for nothing but are allowed
      {"Ab1€", false},                             // 6 bytes ("€" is 3)
      {"Ab1€xyz", true},                           // € is a currency symbol (Sc)
      {"Ab½defg!", true},                          // ½ is a number (No)
      {"ÄbcdefgÖ1", false},                        // letters and a digit, no symbol
      {"Жжжжжж1!", true},                          // Cyrillic upper and lower case
      {"Abcdefg٣!", true},                         // Arabic-Indic digit three (Nd)
      {"Abcdefg1\xff", true},                      // an invalid byte reads as U+FFFD, a symbol
      {"Abcdefg1" + std::string(64, '!'), true},   // 72 bytes
      {"Abcdefg1" + std::string(65, '!'), false},  // 73 bytes: bcrypt would cut it
      {std::string("Abcd\0efg1!", 10), false},     // bcrypt would stop at the NUL
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!CheckPassword(c.password), c.ok) << c.password;
    if (!c.ok) {
      EXPECT_EQ(CheckPassword(c.password), ErrInvalidPassword) << c.password;
    }
  }
}

TEST(PasswordTest, BcryptHashAndCompare) {
  auto hash = HashPassword("Admin123!");
  ASSERT_TRUE(hash) << hash.error().Text();
  EXPECT_TRUE(hash->starts_with("$2a$10$")) << *hash;
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(ComparePassword(*hash, "Admin123!"));
  EXPECT_FALSE(ComparePassword(*hash, "Admin123?"));
  EXPECT_FALSE(ComparePassword(*hash, ""));
  EXPECT_FALSE(ComparePassword("", "Admin123!"));
  EXPECT_FALSE(ComparePassword("not a hash", "Admin123!"));
  EXPECT_NE(*HashPassword("Admin123!"), *hash);  // a fresh salt each time

  // A published bcrypt vector verifies here.
  EXPECT_TRUE(
      ComparePassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));

  std::string long_pw = "Abcdefg1" + std::string(65, '!');
  auto too_long = HashPassword(long_pw);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), ErrInvalidPassword);
  auto with_nul = HashPassword(std::string("Admin") + '\0' + "123!");  // bcrypt would stop at it
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error(), ErrInvalidPassword);
  // Equal in its first 72 bytes to a stored password, but not that password.
  auto hash72 = HashPassword(long_pw.substr(0, 72));
  ASSERT_TRUE(hash72);
  EXPECT_FALSE(ComparePassword(*hash72, long_pw));
  EXPECT_TRUE(ComparePassword(*hash72, long_pw.substr(0, 72)));
}

}  // namespace
}  // namespace qv::user

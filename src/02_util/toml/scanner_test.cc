/*
 * Runs tables of short inputs through the string parsers, the comment scanner and the UTF-8
 * checks. ParseString sends each string case to one of the four parse functions by its delimiter.
 * Accepted cases compare value, rest and raw, while refused ones go through FailureOf, which turns
 * the highlighted bytes into an offset and a length. Inputs live in the case tables, so the views
 * handed back stay valid while they are compared.
 */
#include "02_util/toml/scanner.h"

#include <gtest/gtest.h>

#include <string>

#include "02_util/toml/test_helpers.h"

namespace qv::toml {
namespace {

using testing::Failure;
using testing::FailureOf;

// Parses the string token that starts input, picking the form by its
// delimiter as the parser does.
Error ParseString(std::string_view input, StringArena* arena, StringToken* tok) {
  // The three-character delimiters are tested first because a multiline token also starts with the
  // one-character delimiter and would otherwise reach a single-line function.
  if (input.starts_with("\"\"\"")) return parseMultilineBasicString(input, arena, tok);
  if (input.starts_with("'''")) return parseMultilineLiteralString(input, tok);
  if (input.starts_with("\"")) return parseBasicString(input, arena, tok);
  return parseLiteralString(input, tok);
}

struct StringCase {
  std::string input;
  std::string value;      // expected value when failure is empty
  std::string rest = "";  // expected rest of the input
};

TEST(Scanner, StringValues) {
  // Up to two quotes may stand right before a closing multiline delimiter: after the a, four
  // quotes give the value a" and five give a"". A line feed or CRLF right after the opening
  // delimiter is dropped, and a backslash at a line end swallows blanks and line ends up to the
  // next text.
  const StringCase cases[] = {
      {R"("plain")", "plain"},
      {R"("a\tb\n\"q\" \\ \b\f\r" x)", "a\tb\n\"q\" \\ \b\f\r", " x"},
      {R"("\e[0m")", "\x1B[0m"},
      {R"("\u00E9")", "\xC3\xA9"},
      {R"("\U0001F600")", "\xF0\x9F\x98\x80"},
      {"\"tab\there\"", "tab\there"},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {"'C:\\path\\x'", "C:\\path\\x"},
      {"''", ""},
      {"\"\"\"\nfirst\nsecond\"\"\"", "first\nsecond"},
      {"\"\"\"\r\nline\r\nnext\"\"\"", "line\r\nnext"},
      {"\"\"\"joined \\\n   \t  \n  here\"\"\"", "joined here"},
      {"\"\"\"joined \\  \r\n  here\"\"\"", "joined here"},
      {"\"\"\"a\"\"\"\"", "a\""},
      {"\"\"\"a\"\"\"\"\"", "a\"\""},
      {"\"\"\"esc \\\"\"\" \\e\"\"\"", "esc \"\"\" \x1B"},
      {"'''\nraw \\n'''", "raw \\n"},
      {"'''x''''", "x'"},
      {"'''x'''''", "x''"},
      {"'''a\r\nb'''", "a\r\nb"},
  };
  for (const auto& c : cases) {
    // Must live as long as tok, whose value points into an arena buffer when the string has
    // escapes.
    StringArena arena;
    StringToken tok;
    Error err = ParseString(c.input, &arena, &tok);
    ASSERT_FALSE(err) << c.input << ": " << err.Text();
    EXPECT_EQ(tok.value, c.value) << c.input;
    EXPECT_EQ(tok.rest, c.rest) << c.input;
    // raw and rest must meet without a gap: with a rest of " x", raw is the input less its last
    // two bytes, closing quote included.
    EXPECT_EQ(tok.raw, std::string_view(c.input).substr(0, c.input.size() - c.rest.size()));
  }
}

struct StringFailure {
  std::string input;
  Failure want;
};

TEST(Scanner, StringFailures) {
  // Offsets count the bytes of the compiled string. Six quotes after """a occupy offsets 4 to 9;
  // the first two may be content, so the highlight is 6 with length 4. An unterminated token is
  // marked at the end of the input with length 0. The letter A after \x98 is spelled \x41 because
  // a C++ hex escape takes in every hex digit that follows.
  const StringFailure cases[] = {
      {"\"abc", {"basic string not terminated by \"", 4, 0}},
      {"\"a\nb\"", {"basic strings cannot have new lines", 2, 1}},
      {"\"a\\", {"need a character after \\", 2, 1}},
      {"\"\\x\"", {"invalid escaped character U+0078 'x'", 2, 1}},
      {"\"\\uD800\"", {"escape sequence is invalid Unicode code point", 3, 4}},
      {"\"\\U00110000\"", {"escape sequence is invalid Unicode code point", 3, 8}},
      {"\"\\u12\"", {"unicode point needs 4 character, not 2", 3, 2}},
      {"\"\\u12G4\"", {"non-hex character", 5, 1}},
      {"\"a\x01\"", {"invalid UTF-8", 2, 1}},
      {"\"\\n\x01\"", {"invalid character U+0001", 3, 1}},
      {"\"\xC3\"", {"invalid UTF-8", 1, 1}},
      {"\"\xE2\x82\"", {"invalid UTF-8", 1, 2}},
      {"\"\xED\xA0\x80\"", {"invalid UTF-8", 1, 2}},
      {"\"\xF0\x9F\x98\x41\"", {"invalid UTF-8", 1, 4}},
      {"\"\xC0\xAF\"", {"invalid UTF-8", 1, 1}},
      {"\"\"\"abc", {"multiline basic string not terminated by \"\"\"", 6, 0}},
      {"\"\"\"a\\", {"need a character after \\", 5, 0}},
      {"\"\"\"a\rb\"\"\"", {"need a \\n after \\r", 4, 2}},
      {"\"\"\"a\r", {"need a \\n after \\r", 5, 0}},
      {"\"\"\"a\"\"\"\"\"\"", {"\"\"\" not allowed in multiline basic string", 6, 4}},
      {"\"\"\"\\u12\"\"\"", {"non-hex character", 7, 1}},
      {"\"\"\"a\\ b\"\"\"", {"invalid escaped character U+0020 ' '", 5, 1}},
      {"'abc", {"unterminated literal string", 4, 0}},
      {"'a\rb'", {"literal strings cannot have new lines", 2, 1}},
      {"'a\x7F'", {"invalid character", 2, 1}},
      {"'''a", {"multiline literal string not terminated by '''", 4, 0}},
      {"'''a''''''", {"''' not allowed in multiline literal string", 6, 4}},
      {"'''a\rb'''", {"need a \\n after \\r", 4, 2}},
      {"'''\x1F'''", {"invalid character", 3, 1}},
  };
  for (const auto& c : cases) {
    StringArena arena;
    StringToken tok;
    // FailureOf subtracts data pointers, so it needs the very string that was parsed. An accepted
    // input gives an empty message and offset -1, which matches no entry here.
    EXPECT_EQ(FailureOf(ParseString(c.input, &arena, &tok), c.input), c.want) << c.input;
  }
}

TEST(Scanner, ValuesWithoutEscapesAreViewsIntoTheInput) {
  std::string input = "\"no escapes\"";
  StringArena arena;
  StringToken tok;
  ASSERT_FALSE(parseBasicString(input, &arena, &tok));
  // Comparing addresses shows that nothing was copied; the 1 skips the opening quote.
  EXPECT_EQ(tok.value.data(), input.data() + 1);
}

TEST(Scanner, Comments) {
  struct Case {
    std::string input;
    std::string comment;
    Failure want;
  };
  // An empty Failure means accepted. A carriage return passes only before a line feed, and then
  // stays in the comment; the lone one is refused at offset 7. The NUL case gives its length, 12,
  // since construction from a plain literal would stop at the NUL.
  const Case cases[] = {
      {"# a comment\nnext", "# a comment", {}},
      {"# crlf\r\nnext", "# crlf\r", {}},
      {"# tab\there", "# tab\there", {}},
      {"# \xC3\xA9 multibyte", "# \xC3\xA9 multibyte", {}},
      {"# del \x7F", "", {"invalid character in comment", 6, 1}},
      {"# lone \r cr", "", {"invalid character in comment", 7, 1}},
      {std::string("# nul \0 byte", 12), "", {"invalid character in comment", 6, 1}},
  };
  for (const auto& c : cases) {
    std::string_view comment, rest;
    Error err = scanComment(c.input, &comment, &rest);
    EXPECT_EQ(FailureOf(err, c.input), c.want) << c.input;
    if (!err) {
      EXPECT_EQ(comment, c.comment);
    }
  }
}

TEST(Scanner, Utf8Checks) {
  struct Case {
    std::string text;
    size_t next;  // utf8ValidNext
    InvalidSpan first;
  };
  // next judges only the first character, first the whole text: "plain ascii text" is 16 bytes
  // long, so the \x01 after it is found at 16 although next is 1.
  const Case cases[] = {
      {"a", 1, {0, 0}},
      {"\t\n\r", 1, {0, 0}},
      {"\x7F", 0, {0, 1}},
      {"\xC3\xA9", 2, {0, 0}},
      {"\xE0\xA0\x80", 3, {0, 0}},
      {"\xE0\x9F\x80", 0, {0, 2}},
      {"\xED\x9F\xBF", 3, {0, 0}},
      {"\xF4\x8F\xBF\xBF", 4, {0, 0}},
      {"\xF4\x90\x80\x80", 0, {0, 2}},
      {"\xF5\x80\x80\x80", 0, {0, 1}},
      {"\x80", 0, {0, 1}},
      {"\xE2\x82", 0, {0, 2}},
      {"plain ascii text\x01 and more", 1, {16, 1}},
      {"0123456789abcdef\xC3\xA9ok\xE2\x82\xAC", 1, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8ValidNext(c.text), c.next) << c.text;
    InvalidSpan got = utf8TomlValidAlreadyEscaped(c.text);
    EXPECT_EQ(got.size, c.first.size) << c.text;
    // A size of 0 means nothing was refused, so pos then marks no byte and is left out.
    if (c.first.size != 0) {
      EXPECT_EQ(got.pos, c.first.pos) << c.text;
    }
  }
}

}  // namespace
}  // namespace qv::toml

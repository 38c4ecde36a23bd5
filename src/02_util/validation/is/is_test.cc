/*
 * Checks the ready-made rules through their public interface, mostly from one table of accepted
 * and refused texts. Each text is wrapped as a value and given to its rule's Validate, where a
 * returned error means refusal. Further tests cover what the rules have in common, namely empty,
 * null and non-text values, byte lists and error codes, and then the Unicode and country tables
 * behind the text checks. The tests share no state and need no order. E-mail is tested through
 * EmailFormat, so no case waits for the network.
 */
#include "02_util/validation/is/is.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "02_util/validation/is/tables.h"
#include "02_util/validation/validation.h"

namespace qv::validation::is {
namespace {

// One row of the table. The rule is held by pointer, which stays valid because the rules are
// namespace-scope constants that outlive the test.
struct FormatCase {
  // Printed with the text when a check fails, since the row's position in the loop would not show
  // which rule was at fault.
  const char* name;
  const StringRule* rule;
  std::vector<std::string> good;
  // Must not hold an empty string: rules let empty text pass, so such an entry would fail the test
  // whatever the check does.
  std::vector<std::string> bad;
};

// Texts are chosen in near pairs where possible, so that a pass and a refusal differ in one
// respect, such as "65535" and "65536" for a port.
TEST(IsTest, Formats) {
  // One more than the 63 characters a label may have, so it fails as a subdomain and, with ".com"
  // added, as a DNS name.
  const std::string long_label(64, 'a');
  // Built to land exactly on the length limit of IsDomain. The loop adds 8 bytes at a time and
  // stops at 248, after 31 labels.
  std::string long_domain;
  while (long_domain.size() < 248) long_domain += "abcdefg.";
  // A last label of 7 letters brings 248 to 255, the longest text IsDomain takes. It holds letters
  // only, as a final label must.
  long_domain += "abcdcom";  // 255 bytes
  // The extra letter only lengthens the first label from 7 to 8, which is still a valid label, so
  // the total of 256 bytes is the sole reason for refusal.
  const std::string too_long_domain = "a" + long_domain;

  // To cover another rule, add a row; the loops below need no change. Invalid bytes are written as
  // escapes such as "\xff", because they cannot appear in the source as UTF-8 text.
  const std::vector<FormatCase> cases = {
      {"request uri",
       &RequestURI,
       {"/", "/a/b?c=%20d", "http://example.com", "https://u:p@example.com:8080/x?y#z",
        "ws://[::1]:9000/feed", "http:/path"},
       {"a/b", "example.com/x", "mailto:a@b.c", "/bad%zz", "/bad%2", "http://ex ample.com/",
        "http://a:b:c/", "*"}},
      {"request url", &RequestURL, {"https://example.com/x"}, {"/x", "example.com"}},
      {"url",
       &URL,
       {"https://example.com", "http://localhost:8985/api", "example.com/path?q=1",
        "ftp://user@files.example.org", "http://127.0.0.1/", "http://[2001:db8::1]:80/"},
       {"http://", "http://example", "http://example.com:99999", "://x.com", "not a url",
        "http://exa_mple..com"}},
      {"base64",
       &Base64,
       {"Zm9v", "Zm8=", "Zg==", "Zm9vYmFy", "QUJD+/=="},
       {"Zm9", "Zg=", "Zg===", "Z===", "Zm9v!", "Zm9vYg"}},
      {"email",
       &EmailFormat,
       {"user@example.com", "first.last+tag@sub.example.org", "\"odd name\"@example.com",
        "me@[127.0.0.1]", "jürgen@exämple.de"},
       {"user", "@example.com", "user@", "a..b@example.com", ".a@example.com", "user@localhost",
        "user@-example.com", "user@example.123"}},
      {"digit", &Digit, {"0", "0123"}, {"12a", "-1", "1.0"}},
      {"alpha", &Alpha, {"abcXYZ"}, {"abc1", "äbc"}},
      {"alphanumeric", &Alphanumeric, {"abc123"}, {"abc-1"}},
      {"utf letter", &UTFLetter, {"äöüΩж漢"}, {"a1", "\xff"}},
      {"utf digit", &UTFDigit, {"123", "\xd9\xa3"}, {"\xc2\xb2", "1a"}},  // ٣ yes, ² no
      {"utf letter numeric", &UTFLetterNumeric, {"ab12\xc2\xb2Ⅻ"}, {"ab-12"}},
      {"utf numeric", &UTFNumeric, {"12\xc2\xb2Ⅻ\xd9\xa3"}, {"12a", "1.5"}},
      {"lower case", &LowerCase, {"abc 1-2", "straße"}, {"abC", "Ǆ"}},
      {"upper case", &UpperCase, {"ABC 1-2", "ÄÖ"}, {"ABc", "ß"}},
      {"hexadecimal", &Hexadecimal, {"deadBEEF", "0"}, {"0x1f", "g"}},
      {"hex color", &HexColor, {"#fff", "a0B1c2"}, {"#ffff", "#ggg"}},
      {"rgb color",
       &RGBColor,
       {"rgb(0,128,255)", "rgb( 1 , 2 , 3 )"},
       {"rgb(256,0,0)", "rgb(1,2)"}},
      {"int", &Int, {"0", "-12", "+7"}, {"1.0", "1e3", "--1"}},
      {"float", &Float, {"1", "-1.5", ".5", "1.", "2e-3"}, {"1.2.3", "e3", "nan"}},
      {"uuid",
       &UUID,
       {"123e4567-e89b-12d3-a456-426614174000"},
       {"123e4567e89b12d3a456426614174000"}},
      {"uuid v3",
       &UUIDv3,
       {"6fa459ea-ee8a-3ca4-894e-db77e160355e"},
       {"123e4567-e89b-12d3-a456-426614174000"}},
      {"uuid v4",
       &UUIDv4,
       {"16fd2706-8baf-433b-82eb-8c7fada847da"},
       {"16fd2706-8baf-433b-c2eb-8c7fada847da"}},
      {"uuid v5",
       &UUIDv5,
       {"886313e1-3b8a-5372-9b90-0c9aee199e5d"},
       {"886313e1-3b8a-4372-9b90-0c9aee199e5d"}},
      {"ulid",
       &ULID,
       {"01ARZ3NDEKTSV4RRFFQ69G5FAV", "01arz3ndektsv4rrffq69g5fav"},
       {"81ARZ3NDEKTSV4RRFFQ69G5FAV", "01ARZ3NDEKTSV4RRFFQ69G5FAI", "01ARZ3"}},
      {"credit card",
       &CreditCard,
       {"4111111111111111", "4111 1111 1111 1111"},
       {"4111111111111112", "41111"}},
      {"isbn 10", &ISBN10, {"0-306-40615-2", "080442957X"}, {"0306406153"}},
      {"isbn 13", &ISBN13, {"978-0-306-40615-7"}, {"9780306406158"}},
      {"isbn", &ISBN, {"0306406152", "9780306406157"}, {"12345"}},
      {"json", &JSON, {"{\"a\":[1,2]}", "3", "\"x\""}, {"{a:1}", "[1,", "\"\xff\""}},
      {"ascii", &ASCII, {"abc\x01"}, {"abcä"}},
      {"printable ascii", &PrintableASCII, {"abc ~"}, {"abc\t", "ä"}},
      {"multibyte", &Multibyte, {"aä"}, {"abc", "a\xff"}},
      {"full width", &FullWidth, {"ａ", "漢字"}, {"abc"}},
      {"half width", &HalfWidth, {"abc", "ｱ"}, {"漢字"}},
      {"variable width", &VariableWidth, {"ａb"}, {"abc", "漢字"}},
      {"data uri",
       &DataURI,
       {"data:image/png;base64,iVBORw0KGgo=", "data:;base64,Zm9v",
        "data:text/plain;charset=utf-8;base64,Zm9v"},
       {"data:text/plain,hello", "data:image/png;base64,!!", "image/png;base64,Zm9v"}},
      {"e164", &E164, {"+14155552671", "14155552671"}, {"+0123", "+1", "+1234567890123456"}},
      {"country 2", &CountryCode2, {"DE", "US"}, {"XX", "de", "DEU"}},
      {"country 3", &CountryCode3, {"DEU", "USA"}, {"XXX", "DE"}},
      {"currency", &CurrencyCode, {"EUR", "USD"}, {"BTC", "usd"}},
      {"dial string",
       &DialString,
       {"example.com:443", "127.0.0.1:80", "[::1]:8080"},
       {"example.com", "example.com:0", "::1:80", ":80"}},
      {"mac",
       &MAC,
       {"00:1A:2b:3c:4D:5e", "00-1a-2b-3c-4d-5e", "001a.2b3c.4d5e", "00:1a:2b:3c:4d:5e:6f:70"},
       {"00:1a:2b:3c:4d", "00:1a-2b:3c:4d:5e", "0g:1a:2b:3c:4d:5e"}},
      {"ip",
       &IP,
       {"1.2.3.4", "::1", "2001:db8::ff00:42:8329", "::ffff:1.2.3.4"},
       {"1.2.3", "256.1.1.1", "01.2.3.4", "1::2::3", "abc"}},
      {"ipv4", &IPv4, {"0.0.0.0", "255.255.255.255"}, {"::1", "1.2.3.4.5"}},
      {"ipv6", &IPv6, {"fe80::1"}, {"1.2.3.4", "fe80::1%eth0", "12345::"}},
      {"subdomain", &Subdomain, {"a", "my-host1"}, {"-a", "a-", "a.b", long_label}},
      {"domain",
       &Domain,
       {"example.com", "EXAMPLE.COM", "a.b.c.org", "xn--bcher-kva.example.xn--p1ai", long_domain},
       {"com", "-a.com", "a.123", "a. xn--p1ai", too_long_domain}},
      {"dns name",
       &DNSName,
       {"localhost", "example.com.", "_srv.example.com"},
       {"-bad.com", "a..b", "1.2.3.4", long_label + ".com"}},
      {"host", &Host, {"1.2.3.4", "::1", "example.com"}, {"exa mple.com", "a..b"}},
      {"port", &Port, {"1", "8985", "65535"}, {"0", "65536", "-1", "80a"}},
      {"mongo id", &MongoID, {"507f1f77bcf86cd799439011"}, {"507f1f77bcf86cd79943901", "zz"}},
      {"latitude", &Latitude, {"0", "-90", "45.5", "+90.0", "-.5"}, {"90.1", "-91", "1e1", "abc"}},
      {"longitude", &Longitude, {"180", "-179.999", "0.0"}, {"180.5", "x"}},
      {"ssn",
       &SSN,
       {"123-45-6789", "123456789", "123 45 6789"},
       {"000-45-6789", "666-45-6789", "923-45-6789", "123-00-6789", "123-45-0000", "123-45 6789"}},
      {"semver",
       &Semver,
       {"1.0.4", "v1.0.4+aurora", "1.0.0-alpha.1+build.5"},
       {"1.0", "01.0.0", "1.0.0-", "1.0.0+"}},
  };
  // Uses EXPECT rather than ASSERT checks, so one wrong text does not hide the results for the
  // rest of the table.
  for (const FormatCase& c : cases) {
    for (const std::string& text : c.good) {
      // An error object tests true when it holds an error, so false means the text was accepted.
      EXPECT_FALSE(c.rule->Validate(ToValue(text))) << c.name << ": " << text;
    }
    for (const std::string& text : c.bad) {
      EXPECT_TRUE(c.rule->Validate(ToValue(text))) << c.name << ": " << text;
    }
  }
}

// Three rules stand for the rest, since this behaviour belongs to StringRule and not to the single
// checks.
TEST(IsTest, RulesShareTheStringRuleBehaviour) {
  // Empty and null values pass; non-text values are refused plainly.
  for (const StringRule* rule : {&RequestURI, &Base64, &Domain}) {
    // Neither empty text nor null satisfies these formats, so passing shows that the check is
    // bypassed. Callers that need a value must add Required.
    EXPECT_FALSE(rule->Validate(ToValue(std::string())));
    EXPECT_FALSE(rule->Validate(Value()));
    // The type error replaces the rule's own message, so a wrong type can be told from wrong text.
    EXPECT_EQ(rule->Validate(ToValue(5)).Text(), "must be either a string or byte slice");
  }
  // The bytes spell "Zm8=", valid Base64, so the byte list must be read as text to pass.
  std::vector<uint8_t> bytes = {'Z', 'm', '8', '='};
  EXPECT_FALSE(Base64.Validate(ToValue(bytes)));

  // Required is satisfied by "a/b", so the error comes from RequestURI: the text has neither a
  // leading "/" nor a scheme.
  qv::Error err = Validate(std::string("a/b"), Required, RequestURI);
  // The code is not part of the plain error's text, so the coded object has to be recovered from
  // the error first.
  EXPECT_EQ(ErrorObject::From(err)->Code(), "validation_request_is_request_uri");
  EXPECT_EQ(err.Text(), "must be a valid request URI");
  // Three characters cannot form a full Base64 group of four, so the check refuses them.
  err = Base64.Validate(ToValue(std::string("abc")));
  EXPECT_EQ(ErrorObject::From(err)->Code(), "validation_is_base64");
  EXPECT_EQ(err.Text(), "must be encoded in Base64");
  EXPECT_EQ(ErrUTFLetterNumeric.Code(), "validation_is_utf_letter_numeric");
  EXPECT_EQ(EmailFormat.Validate(ToValue(std::string("x"))).Text(),
            "must be a valid email address");
  // A rule copies its error object, which it shares with the constant.
  EXPECT_TRUE(RequestURI.Validate(ToValue(std::string("a"))).Is(ErrRequestURI.ToError()));
}

// Guards the tables against a faulty regeneration, which the few characters in the format cases
// might not reveal.
TEST(IsTest, UnicodeTables) {
  // A move to other Unicode data must change this line too, which makes the change deliberate.
  EXPECT_STREQ(tables::kUnicodeVersion, "14.0.0");
  for (const auto& t : {tables::kLetterRanges, tables::kNumberRanges, tables::kFullWidthRanges}) {
    // Ranges must be sorted, separate and already merged. After a range ending at 0x5A the next
    // may start at 0x5C or later: 0x5B would touch it and fail, as 0x5B is not less than 0x5B.
    for (std::size_t i = 1; i < t.size(); ++i) ASSERT_LT(t[i - 1].hi + 1, t[i].lo);
  }
  EXPECT_TRUE(tables::InRanges(tables::kLetterRanges, U'A'));
  EXPECT_FALSE(tables::InRanges(tables::kLetterRanges, U'1'));
  // A code point above 0xFFFF shows that the tables and the look-up are not limited to 16 bits.
  EXPECT_TRUE(tables::InRanges(tables::kLetterRanges, 0x2B740));  // CJK extension D
  // The highest code point lies past the last letter range, so the look-up must also answer
  // correctly beyond the table's end.
  EXPECT_FALSE(tables::InRanges(tables::kLetterRanges, 0x10FFFF));
  // Catches a country row lost or added by mistake, which the samples "DE" and "US" would miss.
  EXPECT_EQ(tables::kCountry2Codes.size(), 249u);
}

}  // namespace
}  // namespace qv::validation::is

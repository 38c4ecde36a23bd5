// Ready-made text rules.
//
// Each rule is a StringRule: null and empty values pass, a value that is
// neither text nor byte list gives "must be either a string or byte slice",
// and a text the check refuses gives the rule's coded error. The checks are
// exposed for direct use. The system's records use RequestURI and Base64.
//
// Email also needs the address's domain to have a mail-exchange or address
// record: it asks the system resolver, so it blocks on the network.
//
// Thread safety: rules, error objects and checks are immutable and pure.
#ifndef QV_02_UTIL_VALIDATION_IS_IS_H_
#define QV_02_UTIL_VALIDATION_IS_IS_H_

#include <string_view>

#include "02_util/validation/error_object.h"
#include "02_util/validation/rules.h"

namespace qv::validation::is {

// ---- checks ----
// An e-mail address whose domain has an MX or an address record (network).
bool IsExistingEmail(std::string_view text);
bool IsEmail(std::string_view text);
bool IsURL(std::string_view text);
// Narrows IsRequestURI to texts that begin with a scheme: "/x" passes there but fails here.
bool IsRequestURL(std::string_view text);
bool IsRequestURI(std::string_view text);
bool IsAlpha(std::string_view text);
bool IsDigit(std::string_view text);
bool IsAlphanumeric(std::string_view text);
// Takes letters of other scripts too, such as "äöüΩж漢", where IsAlpha refuses "äbc". Bytes that
// are not valid UTF-8, such as a lone 0xFF, fail.
bool IsUTFLetter(std::string_view text);
// Decimal digits of other scripts count, but not other number characters: the Arabic three passes,
// the superscript two fails.
bool IsUTFDigit(std::string_view text);
bool IsUTFLetterNumeric(std::string_view text);
// Wider than IsUTFDigit: the superscript two and the Roman numeral twelve pass as well. Signs and
// points do not, so "1.5" fails.
bool IsUTFNumeric(std::string_view text);
// Characters without case do no harm, so "abc 1-2" passes; one upper-case letter, as in "abC", is
// enough to fail.
bool IsLowerCase(std::string_view text);
bool IsUpperCase(std::string_view text);
// Takes bare digits of either case; a "0x" prefix makes the text fail.
bool IsHexadecimal(std::string_view text);
// The "#" may be left out: "#fff" and "a0B1c2" both pass, while the four digits of "#ffff" fail.
bool IsHexColor(std::string_view text);
bool IsRGBColor(std::string_view text);
// One leading sign is allowed, as in "+7". A fraction or an exponent fails even when the value is
// whole, so "1.0" and "1e3" are refused.
bool IsInt(std::string_view text);
// Digits may be missing on one side of the point, so ".5" and "1." pass. Words such as "nan" fail.
bool IsFloat(std::string_view text);
bool IsUUIDv3(std::string_view text);
// The variant counts as well as the version: the accepted and refused test samples differ only in
// the first digit of the fourth group, 8 against c.
bool IsUUIDv4(std::string_view text);
bool IsUUIDv5(std::string_view text);
// The hyphens are required, but the version is not limited to 3, 4 or 5:
// "123e4567-e89b-12d3-a456-426614174000" passes here and fails IsUUIDv3.
bool IsUUID(std::string_view text);
// Letters may be in either case. The first character is limited because 26 characters of 5 bits
// hold 130 bits and the value has only 128, so a leading "8" fails.
bool IsULID(std::string_view text);
// Blanks between groups are allowed, and the check digit must fit: the Luhn sum of
// 4111111111111111 is 30, while ending in 2 makes it 31, which is no multiple of ten.
bool IsCreditCard(std::string_view text);
// Hyphens are allowed and a final "X" counts as ten. For 0306406152 the digits weighted 10 down to
// 1 add up to 132, which is 12 times 11; a final 3 breaks that.
bool IsISBN10(std::string_view text);
// The digits are weighted 1 and 3 in turn and must add up to a multiple of ten: 9780306406157
// gives 100, and a final 8 gives 101.
bool IsISBN13(std::string_view text);
bool IsISBN(std::string_view text);
// Any JSON value will do at the top level, so "3" passes as well as an object. A string holding
// invalid UTF-8 fails.
bool IsJSON(std::string_view text);
// Control bytes are ASCII too, so "abc\x01" passes here, while IsPrintableASCII refuses even a
// tab.
bool IsASCII(std::string_view text);
bool IsPrintableASCII(std::string_view text);
// One multibyte character is enough, so "aä" passes although "a" is ASCII. An invalid byte does
// not count as one.
bool IsMultibyte(std::string_view text);
bool IsFullWidth(std::string_view text);
bool IsHalfWidth(std::string_view text);
bool IsVariableWidth(std::string_view text);
// Padding is required: "Zg==" passes, while "Zm9vYg" fails for want of its two "=" characters.
bool IsBase64(std::string_view text);
// The media type may be missing, as in "data:;base64,Zm9v", but the ";base64" mark may not.
bool IsDataURI(std::string_view text);
// The "+" is optional. A leading zero, a lone "+1" and sixteen digits all fail.
bool IsE164(std::string_view text);
// Form alone is not enough: "XX" fails because it is not an assigned code, and "de" fails because
// case matters.
bool IsCountryCode2(std::string_view text);
bool IsCountryCode3(std::string_view text);
bool IsCurrencyCode(std::string_view text);
// Both host and port are needed, and an IPv6 host must be in brackets: "[::1]:8080" passes,
// "::1:80" fails.
bool IsDialString(std::string_view text);
bool IsMAC(std::string_view text);
bool IsIP(std::string_view text);
bool IsIPv4(std::string_view text);
bool IsIPv6(std::string_view text);
bool IsSubdomain(std::string_view text);
// Stricter than IsDNSName: it needs at least two labels and refuses underscores and a trailing
// dot, so "localhost" and "example.com." pass only there.
bool IsDomain(std::string_view text);
bool IsDNSName(std::string_view text);
bool IsHost(std::string_view text);
bool IsPort(std::string_view text);
bool IsMongoID(std::string_view text);
bool IsLatitude(std::string_view text);
bool IsLongitude(std::string_view text);
// The two separators must agree, so "123-45 6789" fails. Number groups of only zeros fail, as do
// area numbers 666 and 923.
bool IsSSN(std::string_view text);
// A leading "v" is allowed. All three numbers are needed, without leading zeros, and a "-" or "+"
// must have something after it.
bool IsSemver(std::string_view text);

// ---- error objects ----

inline const ErrorObject ErrEmail{"validation_is_email", "must be a valid email address"};
inline const ErrorObject ErrURL{"validation_is_url", "must be a valid URL"};
inline const ErrorObject ErrRequestURL{"validation_is_request_url", "must be a valid request URL"};
// The code does not follow the "validation_is_" pattern of its neighbours. The tests check this
// exact text, so making it regular changes what callers see.
inline const ErrorObject ErrRequestURI{"validation_request_is_request_uri",
                                       "must be a valid request URI"};
inline const ErrorObject ErrAlpha{"validation_is_alpha", "must contain English letters only"};
inline const ErrorObject ErrDigit{"validation_is_digit", "must contain digits only"};
inline const ErrorObject ErrAlphanumeric{"validation_is_alphanumeric",
                                         "must contain English letters and digits only"};
inline const ErrorObject ErrUTFLetter{"validation_is_utf_letter",
                                      "must contain unicode letter characters only"};
inline const ErrorObject ErrUTFDigit{"validation_is_utf_digit",
                                     "must contain unicode decimal digits only"};
inline const ErrorObject ErrUTFLetterNumeric{"validation_is_utf_letter_numeric",
                                             "must contain unicode letters and numbers only"};
inline const ErrorObject ErrUTFNumeric{"validation_is_utf_numeric",
                                       "must contain unicode number characters only"};
inline const ErrorObject ErrLowerCase{"validation_is_lower_case", "must be in lower case"};
inline const ErrorObject ErrUpperCase{"validation_is_upper_case", "must be in upper case"};
inline const ErrorObject ErrHexadecimal{"validation_is_hexadecimal",
                                        "must be a valid hexadecimal number"};
inline const ErrorObject ErrHexColor{"validation_is_hex_color",
                                     "must be a valid hexadecimal color code"};
inline const ErrorObject ErrRGBColor{"validation_is_rgb_color", "must be a valid RGB color code"};
inline const ErrorObject ErrInt{"validation_is_int", "must be an integer number"};
inline const ErrorObject ErrFloat{"validation_is_float", "must be a floating point number"};
inline const ErrorObject ErrUUIDv3{"validation_is_uuid_v3", "must be a valid UUID v3"};
inline const ErrorObject ErrUUIDv4{"validation_is_uuid_v4", "must be a valid UUID v4"};
inline const ErrorObject ErrUUIDv5{"validation_is_uuid_v5", "must be a valid UUID v5"};
inline const ErrorObject ErrUUID{"validation_is_uuid", "must be a valid UUID"};
inline const ErrorObject ErrULID{"validation_is_ulid", "must be a valid ULID"};
inline const ErrorObject ErrCreditCard{"validation_is_credit_card",
                                       "must be a valid credit card number"};
inline const ErrorObject ErrISBN10{"validation_is_isbn_10", "must be a valid ISBN-10"};
inline const ErrorObject ErrISBN13{"validation_is_isbn_13", "must be a valid ISBN-13"};
inline const ErrorObject ErrISBN{"validation_is_isbn", "must be a valid ISBN"};
inline const ErrorObject ErrJSON{"validation_is_json", "must be in valid JSON format"};
inline const ErrorObject ErrASCII{"validation_is_ascii", "must contain ASCII characters only"};
inline const ErrorObject ErrPrintableASCII{"validation_is_printable_ascii",
                                           "must contain printable ASCII characters only"};
inline const ErrorObject ErrMultibyte{"validation_is_multibyte",
                                      "must contain multibyte characters"};
inline const ErrorObject ErrFullWidth{"validation_is_full_width",
                                      "must contain full-width characters"};
inline const ErrorObject ErrHalfWidth{"validation_is_half_width",
                                      "must contain half-width characters"};
inline const ErrorObject ErrVariableWidth{"validation_is_variable_width",
                                          "must contain both full-width and half-width characters"};
inline const ErrorObject ErrBase64{"validation_is_base64", "must be encoded in Base64"};
inline const ErrorObject ErrDataURI{"validation_is_data_uri", "must be a Base64-encoded data URI"};
// The code ends in "_number", which the constant's name does not show. Match on the code text
// itself rather than deriving it from the C++ name.
inline const ErrorObject ErrE164{"validation_is_e164_number", "must be a valid E164 number"};
inline const ErrorObject ErrCountryCode2{"validation_is_country_code_2_letter",
                                         "must be a valid two-letter country code"};
inline const ErrorObject ErrCountryCode3{"validation_is_country_code_3_letter",
                                         "must be a valid three-letter country code"};
inline const ErrorObject ErrCurrencyCode{"validation_is_currency_code",
                                         "must be valid ISO 4217 currency code"};
inline const ErrorObject ErrDialString{"validation_is_dial_string", "must be a valid dial string"};
inline const ErrorObject ErrMAC{"validation_is_mac_address", "must be a valid MAC address"};
inline const ErrorObject ErrIP{"validation_is_ip", "must be a valid IP address"};
inline const ErrorObject ErrIPv4{"validation_is_ipv4", "must be a valid IPv4 address"};
inline const ErrorObject ErrIPv6{"validation_is_ipv6", "must be a valid IPv6 address"};
inline const ErrorObject ErrSubdomain{"validation_is_sub_domain", "must be a valid subdomain"};
inline const ErrorObject ErrDomain{"validation_is_domain", "must be a valid domain"};
inline const ErrorObject ErrDNSName{"validation_is_dns_name", "must be a valid DNS name"};
inline const ErrorObject ErrHost{"validation_is_host", "must be a valid IP address or DNS name"};
inline const ErrorObject ErrPort{"validation_is_port", "must be a valid port number"};
inline const ErrorObject ErrMongoID{"validation_is_mongo_id",
                                    "must be a valid hex-encoded MongoDB ObjectId"};
inline const ErrorObject ErrLatitude{"validation_is_latitude", "must be a valid latitude"};
inline const ErrorObject ErrLongitude{"validation_is_longitude", "must be a valid longitude"};
inline const ErrorObject ErrSSN{"validation_is_ssn", "must be a valid social security number"};
inline const ErrorObject ErrSemver{"validation_is_semver", "must be a valid semantic version"};

// ---- rules ----

inline const StringRule Email{&IsExistingEmail, ErrEmail};
// Shares ErrEmail with Email, so the error does not tell a malformed address from a failed
// look-up. The error constants must stay above the rules: a rule copies its error object when it
// is built, and definitions here are initialized in order.
inline const StringRule EmailFormat{&IsEmail, ErrEmail};
inline const StringRule URL{&IsURL, ErrURL};
inline const StringRule RequestURL{&IsRequestURL, ErrRequestURL};
inline const StringRule RequestURI{&IsRequestURI, ErrRequestURI};
inline const StringRule Alpha{&IsAlpha, ErrAlpha};
inline const StringRule Digit{&IsDigit, ErrDigit};
inline const StringRule Alphanumeric{&IsAlphanumeric, ErrAlphanumeric};
inline const StringRule UTFLetter{&IsUTFLetter, ErrUTFLetter};
inline const StringRule UTFDigit{&IsUTFDigit, ErrUTFDigit};
inline const StringRule UTFLetterNumeric{&IsUTFLetterNumeric, ErrUTFLetterNumeric};
inline const StringRule UTFNumeric{&IsUTFNumeric, ErrUTFNumeric};
inline const StringRule LowerCase{&IsLowerCase, ErrLowerCase};
inline const StringRule UpperCase{&IsUpperCase, ErrUpperCase};
inline const StringRule Hexadecimal{&IsHexadecimal, ErrHexadecimal};
inline const StringRule HexColor{&IsHexColor, ErrHexColor};
inline const StringRule RGBColor{&IsRGBColor, ErrRGBColor};
inline const StringRule Int{&IsInt, ErrInt};
inline const StringRule Float{&IsFloat, ErrFloat};
inline const StringRule UUIDv3{&IsUUIDv3, ErrUUIDv3};
inline const StringRule UUIDv4{&IsUUIDv4, ErrUUIDv4};
inline const StringRule UUIDv5{&IsUUIDv5, ErrUUIDv5};
inline const StringRule UUID{&IsUUID, ErrUUID};
inline const StringRule ULID{&IsULID, ErrULID};
inline const StringRule CreditCard{&IsCreditCard, ErrCreditCard};
inline const StringRule ISBN10{&IsISBN10, ErrISBN10};
inline const StringRule ISBN13{&IsISBN13, ErrISBN13};
inline const StringRule ISBN{&IsISBN, ErrISBN};
inline const StringRule JSON{&IsJSON, ErrJSON};
inline const StringRule ASCII{&IsASCII, ErrASCII};
inline const StringRule PrintableASCII{&IsPrintableASCII, ErrPrintableASCII};
inline const StringRule Multibyte{&IsMultibyte, ErrMultibyte};
inline const StringRule FullWidth{&IsFullWidth, ErrFullWidth};
inline const StringRule HalfWidth{&IsHalfWidth, ErrHalfWidth};
inline const StringRule VariableWidth{&IsVariableWidth, ErrVariableWidth};
inline const StringRule Base64{&IsBase64, ErrBase64};
inline const StringRule DataURI{&IsDataURI, ErrDataURI};
inline const StringRule E164{&IsE164, ErrE164};
inline const StringRule CountryCode2{&IsCountryCode2, ErrCountryCode2};
inline const StringRule CountryCode3{&IsCountryCode3, ErrCountryCode3};
inline const StringRule CurrencyCode{&IsCurrencyCode, ErrCurrencyCode};
inline const StringRule DialString{&IsDialString, ErrDialString};
inline const StringRule MAC{&IsMAC, ErrMAC};
inline const StringRule IP{&IsIP, ErrIP};
inline const StringRule IPv4{&IsIPv4, ErrIPv4};
inline const StringRule IPv6{&IsIPv6, ErrIPv6};
inline const StringRule Subdomain{&IsSubdomain, ErrSubdomain};
inline const StringRule Domain{&IsDomain, ErrDomain};
inline const StringRule DNSName{&IsDNSName, ErrDNSName};
inline const StringRule Host{&IsHost, ErrHost};
inline const StringRule Port{&IsPort, ErrPort};
inline const StringRule MongoID{&IsMongoID, ErrMongoID};
inline const StringRule Latitude{&IsLatitude, ErrLatitude};
inline const StringRule Longitude{&IsLongitude, ErrLongitude};
inline const StringRule SSN{&IsSSN, ErrSSN};
inline const StringRule Semver{&IsSemver, ErrSemver};

}  // namespace qv::validation::is

#endif  // QV_02_UTIL_VALIDATION_IS_IS_H_

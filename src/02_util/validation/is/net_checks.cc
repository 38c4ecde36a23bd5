// Network-format checks: addresses, names, URLs, request targets, e-mail.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "01_vocab/base/utf8.h"
#include "01_vocab/stringutil/ascii.h"
#include "02_util/validation/is/is.h"

namespace qv::validation::is {

namespace {

using stringutil::IsASCIIAlnum;
using stringutil::IsASCIIAlpha;
using stringutil::IsASCIIDigit;
using stringutil::IsASCIIHexDigit;

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative and
// never reach 0x80.
bool IsHigh(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// No control characters, no blanks: neither can appear in a request line.
bool NoControlOrSpace(std::string_view s) {
  return std::ranges::none_of(s, [](char c) {
    // Without the unsigned value, bytes of non-ASCII text could compare as negative and be taken
    // for control characters.
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
}

// Every "%" starts an escape of two hexadecimal digits.
bool EscapesValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first so that the two digits are read only if present. In "/bad%2" the
    // "%" is at 4 and the size is 6, so 4 + 2 reaches the end and the text fails.
    if (i + 2 >= s.size() || !IsASCIIHexDigit(s[i + 1]) || !IsASCIIHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Leaves out ":", "@", "/" and "%", which separate or escape parts of an authority; callers add
// those they can accept.
bool IsUnreservedOrSubDelim(char c) {
  static constexpr std::string_view kExtra = "-._~!$&'()*+,;=";
  return IsASCIIAlnum(c) || kExtra.find(c) != std::string_view::npos;
}

// One dot-separated label of a host name: 1 to 63 characters of letters,
// digits, "-" (not first or last) and the extra characters given.
bool ValidLabel(std::string_view label, bool allow_underscore, bool allow_high) {
  // Counts bytes, not characters, so a non-ASCII letter uses up two or more of the 63.
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(label, [&](char c) {
    return IsASCIIAlnum(c) || c == '-' || (allow_underscore && c == '_') ||
           (allow_high && IsHigh(c));
  });
}

// Labels joined by dots; at least min_labels; the last label not all digits.
bool ValidHostName(std::string_view s, std::size_t min_labels, bool allow_underscore,
                   bool allow_high) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t labels = 0;
  std::string_view last;
  // Looks at the piece after each dot even when it is empty, so "a..b" and a trailing dot are
  // refused by ValidLabel.
  for (std::size_t start = 0;;) {
    std::size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (!ValidLabel(label, allow_underscore, allow_high)) return false;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels < min_labels) return false;
  return !std::ranges::all_of(last, IsASCIIDigit);
}

// host[:port] of an authority; an IPv6 literal is in brackets (a zone may
// follow "%25"). With url_host the host must be an IPv4 address, localhost
// or a dotted host name and a present port 1 to 65535; otherwise any
// registered-name characters and digits as port, as request targets allow.
bool ValidHostPort(std::string_view hp, bool url_host) {
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (!hp.empty() && hp[0] == '[') {
    // Brackets must be handled before any search for a port, because the address itself contains
    // colons. "[::1]:9000" gives the address "::1" and the rest ":9000".
    std::size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view ip = hp.substr(1, close - 1);
    // The zone is cut off before the check because inet_pton takes no zone for IPv6:
    // "fe80::1%25eth0" is checked as "fe80::1".
    if (std::size_t zone = ip.find("%25"); zone != std::string_view::npos) ip = ip.substr(0, zone);
    if (!IsIPv6(ip)) return false;
    std::string_view after = hp.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
  } else {
    // Splitting at the last colon leaves earlier ones in the host, where neither host rule allows
    // them, so "a:b:c" fails. Without a colon, substr takes the whole text.
    std::size_t colon = hp.rfind(':');
    host = hp.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = hp.substr(colon + 1);
    }
    if (url_host) {
      if (!(IsIPv4(host) || host == "localhost" || ValidHostName(host, 2, true, false))) {
        return false;
      }
    } else if (!std::ranges::all_of(host,
                                    [](char c) { return IsUnreservedOrSubDelim(c) || c == '%'; })) {
      return false;
    }
  }
  if (has_port) {
    if (url_host) return IsPort(port);
    // An empty port passes here, so a request target may have "host:" with nothing after the
    // colon.
    return std::ranges::all_of(port, IsASCIIDigit);
  }
  return true;
}

// [userinfo@]host[:port]
bool ValidAuthority(std::string_view authority, bool url_host) {
  // The last "@" ends the user part. An earlier one stays inside it and is refused, as "@" is not
  // among its allowed characters.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!std::ranges::all_of(
            userinfo, [](char c) { return IsUnreservedOrSubDelim(c) || c == ':' || c == '%'; })) {
      return false;
    }
    authority = authority.substr(at + 1);
  }
  return ValidHostPort(authority, url_host);
}

// The length of a scheme ("http" of "http:...") at the start of s; 0 when
// there is none.
std::size_t SchemeLength(std::string_view s) {
  if (s.empty() || !IsASCIIAlpha(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() && (IsASCIIAlnum(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  // Only a colon makes the leading run a scheme: "http:/path" gives 4, while "example.com/x" stops
  // at "/" and gives 0.
  return i < s.size() && s[i] == ':' ? i : 0;
}

bool ValidEmailLocal(std::string_view local) {
  if (local.empty() || local.size() > 64) return false;
  // The size test keeps a single quote character from serving as both the opening and the closing
  // quote.
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    std::string_view inner = local.substr(1, local.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      char c = inner[i];
      if (c == '\\') {
        // A backslash at the end of the inner text would escape the closing quote, so the quoted
        // part would have no end.
        if (++i >= inner.size()) return false;
        c = inner[i];
        if (c < 0x20 || c == 0x7F) return false;
      } else if (c == '"' || (static_cast<unsigned char>(c) < 0x20) || c == 0x7F) {
        return false;
      }
    }
    return true;
  }
  static constexpr std::string_view kAtext = "!#$%&'*+/=?^_`{|}~-";
  // Dots may only separate: ".a" and "a..b" fail here, before the character test, which would let
  // every dot through.
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    return false;
  }
  return std::ranges::all_of(local, [](char c) {
    return IsASCIIAlnum(c) || c == '.' || IsHigh(c) || kAtext.find(c) != std::string_view::npos;
  });
}

// The domain of a well-formed address, or an empty view.
std::string_view EmailDomain(std::string_view text) {
  // The result is a view into the caller's text, so it is valid only as long as that text is.
  if (text.size() > 254 || !ValidUTF8(text)) return {};
  // Searches from the end because a quoted local part may itself contain "@".
  std::size_t at = text.rfind('@');
  // Also ensures that the domain is not empty, which front() and back() below rely on.
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return {};
  if (!ValidEmailLocal(text.substr(0, at))) return {};
  std::string_view domain = text.substr(at + 1);
  if (domain.front() == '[') {
    if (domain.back() != ']') return {};
    std::string_view literal = domain.substr(1, domain.size() - 2);
    if (literal.starts_with("IPv6:") ? IsIPv6(literal.substr(5)) : IsIPv4(literal)) return domain;
    return {};
  }
  // Allows bytes above 0x7F, so "exämple.de" passes, but no underscores. Two labels are needed,
  // which rules out "localhost".
  return ValidHostName(domain, 2, false, true) ? domain : std::string_view();
}

}  // namespace

bool IsIPv4(std::string_view text) {
  int parts = 0;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // The limit of three digits also bounds the value below to 999, so the sum cannot overflow.
    if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, IsASCIIDigit)) return false;
    if (part.size() > 1 && part[0] == '0') return false;  // no octal look-alikes
    int v = 0;
    for (char c : part) v = v * 10 + (c - '0');
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Parts are only counted in the loop, so both "1.2.3" and "1.2.3.4.5" are refused here.
  return parts == 4;
}

bool IsIPv6(std::string_view text) {
  // 45 characters is the longest written form, six groups followed by a dotted IPv4 address.
  // Longer text is refused before it is copied.
  if (text.find(':') == std::string_view::npos || text.size() > 45) return false;
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  std::string s(text);
  in6_addr addr;
  return inet_pton(AF_INET6, s.c_str(), &addr) == 1;
}

bool IsIP(std::string_view text) { return IsIPv4(text) || IsIPv6(text); }

bool IsSubdomain(std::string_view text) {
  // One character, then optionally up to 61 more and a last one, gives 1 to 63 with no hyphen at
  // either end. The anchors make PartialMatch cover the whole text. The static pattern is compiled
  // once, on the first call.
  static const RE2 kSubdomain(R"(^[A-Za-z0-9](?:[A-Za-z0-9\-]{0,61}[A-Za-z0-9])?$)");
  return RE2::PartialMatch(text, kSubdomain);
}

bool IsDomain(std::string_view text) {
  // Labels may end in an upper-case letter too: domains are case-blind.
  static const RE2 kDomain(
      R"(^(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+(?:[a-zA-Z]{1,63}|xn--[a-z0-9]{1,59})$)");
  // The pattern limits each label but not their number, so the total length needs its own test.
  return text.size() <= 255 && RE2::PartialMatch(text, kDomain);
}

bool IsDNSName(std::string_view text) {
  // Removes a single dot, the mark of a fully qualified name. "example.com." passes, while "."
  // becomes empty and fails.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return ValidHostName(text, 1, true, false);
}

bool IsHost(std::string_view text) { return IsIP(text) || IsDNSName(text); }

bool IsDialString(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text[0] == '[') {
    // Finds the bracket and colon together, so a bracketed address without a port fails at once.
    std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (!IsIPv6(host)) return false;
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!IsIPv4(host) && !IsDNSName(host)) return false;
  }
  return IsPort(port);
}

bool IsRequestURI(std::string_view text) {
  if (text.empty() || !NoControlOrSpace(text)) return false;
  // Only the part before "?" has its escapes checked; the query need only be free of blanks and
  // control characters.
  std::string_view target = text.substr(0, text.find('?'));
  if (!EscapesValid(target)) return false;
  if (target.starts_with('/')) return true;  // an absolute path
  std::size_t scheme = SchemeLength(target);
  if (scheme == 0) return false;  // a relative reference
  std::string_view rest = target.substr(scheme + 1);
  if (!rest.starts_with('/')) return false;  // an opaque URI
  // A single slash means there is no authority to check: in "http:/path" the rest is simply a
  // path.
  if (!rest.starts_with("//")) return true;
  rest.remove_prefix(2);
  // The authority ends at the next "/", or at the end of the target if there is none.
  return ValidAuthority(rest.substr(0, rest.find('/')), false);
}

bool IsRequestURL(std::string_view text) { return IsRequestURI(text) && SchemeLength(text) > 0; }

bool IsURL(std::string_view text) {
  if (text.empty() || text.size() > 2083 || !NoControlOrSpace(text) || !EscapesValid(text)) {
    return false;
  }
  std::string_view rest = text;
  std::size_t scheme = SchemeLength(rest);
  // A scheme counts only with "://" after it. In "example.com:80/x" the text before the colon
  // looks like a scheme, but is kept as the host.
  if (scheme > 0 && rest.substr(scheme).starts_with("://")) {
    rest.remove_prefix(scheme + 3);
  } else if (rest.starts_with("//") || rest.find("://") != std::string_view::npos) {
    return false;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return !authority.empty() && ValidAuthority(authority, true);
}

bool IsEmail(std::string_view text) { return !EmailDomain(text).empty(); }

bool IsExistingEmail(std::string_view text) {
  std::string_view domain = EmailDomain(text);
  if (domain.empty()) return false;
  // Returning here also keeps the brackets from being sent to the resolver as part of a name.
  if (domain.front() == '[') return true;  // an address literal needs no look-up
  std::string name(domain);
  unsigned char answer[NS_PACKETSZ];
  // A positive result is the length of an answer. Failure and a missing record both give -1, so
  // either leads on to the address look-up.
  if (res_query(name.c_str(), ns_c_in, ns_t_mx, answer, sizeof(answer)) > 0) return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  // A name without a mail-exchange record may still receive mail at its own address. A resolver
  // failure also ends in false, so a valid address can be refused while the network is down.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) return false;
  // The list is allocated by getaddrinfo only on success, so it is released on this path alone.
  freeaddrinfo(result);
  return true;
}

}  // namespace qv::validation::is

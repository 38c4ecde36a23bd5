/*
 * Names the system and browser of a User-Agent header by plain substring search. ParseUserAgent
 * strips leading blanks, then runs OS and Browser separately over the same text, so either name
 * may be empty alone. In both the first match wins, which makes the order of their checks part of
 * the result.
 */
#include "11_remote/remote/internal/user/user_agent.h"

#include <string>

namespace qv::remote::users {

namespace {

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string OS(std::string_view ua) {
  if (Has(ua, "Windows Phone")) return "Windows Phone";
  if (Has(ua, "Windows")) return "Windows";
  // Must precede macOS, since iPhone headers also say "like Mac OS X"; Android precedes Linux for
  // the same reason.
  if (Has(ua, "iPhone") || Has(ua, "iPad") || Has(ua, "iPod")) return "iOS";
  if (Has(ua, "Android")) return "Android";
  if (Has(ua, "CrOS")) return "ChromeOS";
  if (Has(ua, "Macintosh") || Has(ua, "Mac OS X")) return "macOS";
  if (Has(ua, "FreeBSD")) return "FreeBSD";
  if (Has(ua, "OpenBSD")) return "OpenBSD";
  if (Has(ua, "NetBSD")) return "NetBSD";
  if (Has(ua, "Linux")) return "Linux";
  return "";
}

std::string Browser(std::string_view ua) {
  // Browsers that build on another name it too: the more specific first.
  static constexpr std::pair<std::string_view, std::string_view> kMarks[] = {
      {"Edg/", "Edge"},
      {"EdgA/", "Edge"},
      {"EdgiOS/", "Edge"},
      {"Edge/", "Edge"},
      {"OPR/", "Opera"},
      {"Opera", "Opera"},
      {"SamsungBrowser/", "Samsung Internet"},
      {"YaBrowser/", "Yandex"},
      {"Vivaldi/", "Vivaldi"},
      {"Firefox/", "Firefox"},
      {"FxiOS/", "Firefox"},
      {"CriOS/", "Chrome"},
      {"Chromium/", "Chromium"},
      {"Chrome/", "Chrome"},
      {"Safari/", "Safari"},
      {"MSIE ", "Internet Explorer"},
      {"Trident/", "Internet Explorer"},
  };
  for (const auto& [mark, name] : kMarks) {
    if (Has(ua, mark)) return std::string(name);
  }
  // A browser without a known mark stays unnamed rather than becoming "Mozilla".
  if (ua.starts_with("Mozilla/")) return "";
  // Not a browser: its product name.
  std::size_t end = ua.find_first_of("/ ;(");
  // "curl/8.5" gives "curl"; without a delimiter end is npos and the whole text is kept.
  return std::string(ua.substr(0, end));
}

}  // namespace

sessionstore::UserAgent ParseUserAgent(std::string_view header) {
  // A leading blank would defeat the "Mozilla/" prefix test and cut a product name to nothing.
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) {
    header.remove_prefix(1);
  }
  return {OS(header), Browser(header)};
}

}  // namespace qv::remote::users

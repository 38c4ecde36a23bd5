#include "toml/decode_error.h"

namespace qv::toml {

std::string RuneText(uint8_t b) {
  std::string out;
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
  return out;
}

std::string RuneDisplay(uint8_t b) {
  std::string out = fmt::format("U+{:04X}", b);
  // Printable: the graphic ASCII characters, the blank, and the Latin-1
  // letters and signs (the C1 controls, the no-break space and the soft
  // hyphen are not).
  bool printable = (b >= 0x20 && b < 0x7F) || (b > 0xA0 && b != 0xAD);
  if (printable) {
    out += " '";
    out += RuneText(b);
    out += "'";
  }
  return out;
}

}  // namespace qv::toml

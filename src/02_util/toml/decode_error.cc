#include "02_util/toml/decode_error.h"

#include "01_vocab/base/utf8.h"

namespace qv::toml {

std::string RuneText(uint8_t b) {
  std::string out;
  AppendRune(&out, b);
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

// toml-decode: reads a TOML document on standard input. When it decodes,
// writes its tagged JSON on standard output and exits 0; when refused,
// writes the error (with the context display for faults in the document) on
// standard error and exits 1.
#include <iostream>
#include <iterator>
#include <string>

#include "02_util/toml/decoder.h"
#include "02_util/toml/errors.h"
#include "02_util/toml/tagged_json.h"

int main() {
  std::string doc((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  qv::toml::Value v;
  if (qv::Error err = qv::toml::Unmarshal(doc, &v)) {
    std::cerr << err.Text() << "\n";
    if (const auto* de = err.As<qv::toml::DecodeError>()) std::cerr << de->String() << "\n";
    return 1;
  }
  std::cout << qv::toml::ToTaggedJSON(v).dump(2) << "\n";
  return 0;
}

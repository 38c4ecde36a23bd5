// Included before every translation unit that uses the shared precompiled
// headers (cmake/Quorvane.cmake). nlohmann-json is header-only: every file
// that parses or writes JSON would otherwise instantiate and compile the
// same value type, parser, lexer and serializer again (a third of a typical
// test object). They are compiled once, in json_templates.cc, and only
// referenced elsewhere; the optimiser may still inline them.
#ifndef QV_CMAKE_PCH_JSON_TEMPLATES_H
#define QV_CMAKE_PCH_JSON_TEMPLATES_H

#include <nlohmann/json.hpp>
#include <string>

#if NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11
#define QV_JSON_TEMPLATES(kind)                                                                  \
  namespace nlohmann {                                                                           \
  kind template class basic_json<>;                                                              \
  kind template class basic_json<ordered_map>;                                                   \
  namespace detail {                                                                             \
  kind template class serializer<json>;                                                          \
  kind template class serializer<ordered_json>;                                                  \
  kind template class lexer<json, iterator_input_adapter<const char*>>;                          \
  kind template class lexer<json, iterator_input_adapter<std::string::const_iterator>>;          \
  kind template class lexer<ordered_json, iterator_input_adapter<const char*>>;                  \
  kind template class lexer<ordered_json, iterator_input_adapter<std::string::const_iterator>>;  \
  kind template class parser<json, iterator_input_adapter<const char*>>;                         \
  kind template class parser<json, iterator_input_adapter<std::string::const_iterator>>;         \
  kind template class parser<ordered_json, iterator_input_adapter<const char*>>;                 \
  kind template class parser<ordered_json, iterator_input_adapter<std::string::const_iterator>>; \
  }                                                                                              \
  }

QV_JSON_TEMPLATES(extern)
#endif
#endif  // QV_CMAKE_PCH_JSON_TEMPLATES_H

#pragma once

#include <array>
#include <string_view>

namespace gw::i18n::internal {

struct EmbeddedLocale {
  std::string_view lang;  //!< "en", "fr-CA", "fr-FR"
  std::string_view json;  //!< the file's bytes
};

//! The locale files built into the program.
const std::array<EmbeddedLocale, 3>& Locales();

}  // namespace gw::i18n::internal

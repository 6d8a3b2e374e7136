// The message catalog: every console text for the owner, in French (Canada),
// French (France) or English, built into the program.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

namespace gw::i18n {

//! One {name} placeholder and its value in text form.
struct Param {
  std::string_view name;
  std::string value;
  Param(std::string_view n, std::string_view v) : name(n), value(v) {}
  Param(std::string_view n, const char* v) : name(n), value(v) {}
  Param(std::string_view n, const std::string& v) : name(n), value(v) {}
  template <class I>
    requires std::is_integral_v<I>
  Param(std::string_view n, I v) : name(n), value(std::to_string(v)) {}
};

class Catalog {
 public:
  //! The language actually loaded: "en", "fr-FR" or "fr-CA".
  const std::string& Lang() const { return lang_; }

  //! The text of `key` with each {name} replaced by its value, pairs applied
  //! in order. A missing key comes back as the key itself, unchanged; a
  //! placeholder without a pair stays as it is.
  std::string T(std::string_view key, std::initializer_list<Param> params = {}) const;

  const std::map<std::string, std::string, std::less<>>& Texts() const { return texts_; }

 private:
  friend Catalog Load(std::string_view lang);
  std::string lang_;
  std::map<std::string, std::string, std::less<>> texts_;
};

//! The catalog of a language; French (Canada) for anything unknown.
Catalog Load(std::string_view lang);

//! Replaces every occurrence of each `from` by its `to` in one left-to-right
//! pass; at each position the longest matching `from` wins and replaced
//! text is never scanned again.
std::string ReplaceWords(std::string_view text, const std::map<std::string, std::string>& pairs);

}  // namespace gw::i18n

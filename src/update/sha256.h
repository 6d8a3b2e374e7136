// SHA-256 over data that arrives piece by piece.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace gw::update {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Add(std::string_view data);
  //! The digest of everything added, as 64 lower-case hexadecimal digits.
  //! Ends the computation: nothing may be added afterwards.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gw::update

#pragma once

#include <string>

namespace gw::testing {

//! A fresh folder under the temporary folder, removed with its contents when
//! the object dies.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  //! The path of `name` inside the folder, with the platform's separator.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace gw::testing

/*
 * Makes a randomly named folder under the platform's temporary folder, remembers its path, and
 * deletes the whole tree when the object is destroyed.
 */
#include "support/temp_dir.h"

#include <filesystem>
#include <random>
#include <stdexcept>

#include "core/text.h"
#include "platform/platform.h"

namespace gw::testing {

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  // A creation error uses up a try just as a taken name does, so an unwritable parent ends in the
  // throw below.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = platform::JoinPath(
        platform::TempDir(), text::Sprintf("gw-test-%016llx", static_cast<unsigned long long>(rng())));
    std::error_code ec;
    // create_directory is false for an existing folder: another test's.
    if (std::filesystem::create_directory(std::filesystem::u8path(candidate), ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder under " + platform::TempDir());
}

TempDir::~TempDir() {
  // Taking an error_code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::u8path(path_), ec);
}

std::string TempDir::File(const std::string& name) const { return platform::JoinPath(path_, name); }

}  // namespace gw::testing

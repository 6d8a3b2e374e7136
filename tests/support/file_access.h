// Whether a file or folder is readable by its owner alone.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace gw::testing {

//! Here: no permission bit for group or others. On Windows, where modes do
//! not exist: a DACL that inherits nothing and lets in no one but the
//! current user (another account, the Users group or Everyone cannot read).
//! Under Wine, which keeps Unix permission bits instead of the DACLs given
//! to files, the descriptor the program asks for is what is checked.
::testing::AssertionResult OnlyOwnerCanAccess(const std::string& path);

}  // namespace gw::testing

// Whether a file or folder is readable by its owner alone.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace gw::testing {

//! Here: no permission bit for group or others. On Windows, where modes do
//! not exist: a DACL that inherits nothing and lets in no one but the
//! current user (another account, the Users group or Everyone cannot read).
::testing::AssertionResult OnlyOwnerCanAccess(const std::string& path);

}  // namespace gw::testing

// Signing of release files: the release signer's side of the program's
// update check. The private key lives in a PEM file outside the repository;
// the program carries only the public half (GW_RELEASE_PUBLIC_KEY).
#pragma once

#include <string>

#include "core/error.h"
#include "update/update.h"

namespace gw::release {

//! Makes a new Ed25519 key pair, writes the private key as PEM to `path`
//! (permissions 0600; an existing file is never overwritten) and returns the
//! public key as the program's build setting wants it (base64 of 32 bytes).
Result<std::string> GenerateKey(const std::string& path);

//! The public key (base64 of 32 bytes) of the private key in `key_path`.
Result<std::string> PublicKey(const std::string& key_path);

struct SignRequest {
  std::string key_path;  //!< PEM file of the Ed25519 private key
  std::string version;   //!< the release's version, "0.16.0"
  std::string kind;      //!< the build kind, "windows-amd64-cli"
  std::string file_path; //!< the release file
  std::string url;       //!< where the site serves it
  std::string name;      //!< its name in the manifest; the file's own name when empty
};

//! The manifest entry of a release file: its name, address, digest, size and
//! the signature of update::SignedMessage. Refuses files the program would
//! refuse (empty, or over 200 MiB).
Result<update::File> Sign(const SignRequest& request);

}  // namespace gw::release

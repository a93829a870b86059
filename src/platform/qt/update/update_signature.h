// Minisign signatures of update packages, checked with libsodium.
//
// The updater's key and each package's signature travel as base64 of the
// minisign files:
//   public key  "untrusted comment: ...\n" + base64("Ed" | key id (8) | Ed25519 key (32))
//   signature   "untrusted comment: ...\n" + base64(algorithm (2) | key id (8) | signature (64)) + "\n"
//               "trusted comment: <text>\n" + base64(global signature (64))
// The algorithm "ED" signs the BLAKE2b-512 digest of the package, the legacy
// "Ed" the package bytes themselves. The global signature covers the
// signature followed by the trusted comment's text, so the comment cannot be
// changed without the key. Pure code; no file or network access of its own
// beyond the descriptor a caller hands in.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace cvn::platform::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm { Prehashed, Legacy };  // "ED", "Ed"

struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits, most
// significant byte first.
std::string key_id_text(const KeyId& id);

Result<PublicKey> parse_public_key(std::string_view base64_file);
Result<Signature> parse_signature(std::string_view base64_file);

// Checks everything that does not need the package: the key id and the
// global signature over signature and trusted comment.
Status verify_signature_header(const PublicKey& key, const Signature& signature);

// The package's own signature over the bytes of `fd` from offset 0 to its
// end (read, not consumed: the offset of `fd` is left as it was). Calls
// verify_signature_header first.
Status verify_package_file(const PublicKey& key, const Signature& signature, int fd);

// The same over bytes in memory.
Status verify_package_bytes(const PublicKey& key, const Signature& signature, std::string_view bytes);

// True when the trusted comment names `version`: one of its tab- or
// blank-separated fields reads exactly "version:<version>".
bool trusted_comment_names_version(std::string_view comment, std::string_view version);

}  // namespace cvn::platform::update

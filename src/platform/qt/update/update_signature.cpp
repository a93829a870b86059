/*
 * Reads minisign public key and signature files, each passed as the base64 of the whole file, and
 * checks update packages against them with libsodium's Ed25519. decode_file bounds and decodes the
 * base64, and lines_of splits the text into lines for parse_public_key and parse_signature.
 * verify_signature_header checks the key id and the global signature over the signature and
 * trusted comment. verify_package_bytes and verify_package_file call it first, then check the
 * package signature over the raw bytes (Legacy) or over a BLAKE2b digest from crypto_generichash
 * (Prehashed). trusted_comment_names_version lets a caller match the trusted comment against a
 * version.
 */
#include "platform/qt/update/update_signature.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base64.h"

namespace cvn::platform::update {
namespace {

constexpr std::string_view UNTRUSTED = "untrusted comment: ";
constexpr std::string_view TRUSTED = "trusted comment: ";
// minisign's own bounds are far below this; a longer file is not a signature.
constexpr std::size_t MAX_FILE_BYTES = 16 * 1024;

// sodium_init runs once through the function-local static; it returns 0 or 1 on success and -1 on
// failure, and the result is cached.
bool ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// The lines of a text file: "\n" ends a line (an "\r" before it is dropped);
// a last line without "\n" counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
    // "a\r\nb" gives "a", "b"; "a\n" gives only "a", since the loop stops on an empty rest;
    // "a\n\n" gives "a", "".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

Result<std::string> decode_file(std::string_view base64_file, const char* what) {
    // The encoded length is bounded before decoding, at twice MAX_FILE_BYTES characters.
    if (base64_file.size() > MAX_FILE_BYTES * 2) return fail(std::string(what) + " is too long");
    auto file = base64_decode(base64_file);
    if (!file) return fail(std::string(what) + " is not valid base64");
    return std::move(*file);
}

Status check_sodium() {
    if (!ready()) return fail("the signature library could not be initialised");
    return {};
}

Status verify_digest_or_bytes(const PublicKey& key, const Signature& signature, const unsigned char* data,
                              std::size_t size) {
    if (crypto_sign_verify_detached(signature.signature.data(), data, size, key.key.data()) != 0)
        return fail("the update package's signature is invalid");
    return {};
}

}  // namespace

// Bytes are printed last to first, two uppercase hex digits each: an id whose first byte is 0xAB
// and others 0 gives "00000000000000AB".
std::string key_id_text(const KeyId& id) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out.push_back(hex[*it >> 4]);
        out.push_back(hex[*it & 15]);
    }
    return out;
}

Result<PublicKey> parse_public_key(std::string_view base64_file) {
    auto file = decode_file(base64_file, "the update key");
    if (!file) return fail(file.error());
    const auto lines = lines_of(file.value());
    const auto bad = [] { return fail("the update key is not a minisign public key"); };
    // A key file is an untrusted-comment line and a base64 line of 42 bytes: a 2-byte algorithm
    // tag, the 8-byte key id and the 32-byte key. Any further lines must be empty.
    if (lines.size() < 2 || lines[0].substr(0, UNTRUSTED.size()) != UNTRUSTED) return bad();
    for (std::size_t i = 2; i < lines.size(); ++i)
        if (!lines[i].empty()) return bad();
    const auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return bad();
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<Signature> parse_signature(std::string_view base64_file) {
    auto file = decode_file(base64_file, "the update signature");
    if (!file) return fail(file.error());
    const auto lines = lines_of(file.value());
    const auto bad = [](const char* why) { return fail(std::string("the update signature is malformed: ") + why); };
    // Four lines: untrusted comment, base64 of 74 bytes (2-byte tag, 8-byte key id, 64-byte
    // signature), trusted comment, base64 of the 64-byte global signature. Only empty lines may
    // follow.
    if (lines.size() < 4) return bad("it needs four lines");
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].empty()) return bad("text after the global signature");
    if (lines[0].substr(0, UNTRUSTED.size()) != UNTRUSTED) return bad("no untrusted comment");
    const auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 74) return bad("the signature line is not a minisign signature");
    Signature s;
    // The tag decides whether the package signature covers a BLAKE2b digest or the raw bytes.
    if (raw->compare(0, 2, "ED") == 0)
        s.algorithm = SignatureAlgorithm::Prehashed;
    else if (raw->compare(0, 2, "Ed") == 0)
        s.algorithm = SignatureAlgorithm::Legacy;
    else
        return bad("unknown signature algorithm");
    std::memcpy(s.key_id.data(), raw->data() + 2, 8);
    std::memcpy(s.signature.data(), raw->data() + 10, 64);
    if (lines[2].substr(0, TRUSTED.size()) != TRUSTED) return bad("no trusted comment");
    // Kept as it appears after the prefix, because the global signature covers these exact bytes.
    s.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
    const auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return bad("the global signature is not 64 bytes");
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

Status verify_signature_header(const PublicKey& key, const Signature& signature) {
    if (auto s = check_sodium(); !s) return s;
    // A key id mismatch is reported before any signature is checked, with both ids in the message.
    if (signature.key_id != key.key_id)
        return fail("the update package was signed with another key (key id " + key_id_text(signature.key_id) +
                    ", expected " + key_id_text(key.key_id) + ")");
    // The global signature covers the 64-byte package signature followed by the trusted comment,
    // so neither can be swapped without failing here.
    std::vector<unsigned char> signed_part(signature.signature.begin(), signature.signature.end());
    signed_part.insert(signed_part.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_part.data(), signed_part.size(),
                                    key.key.data()) != 0)
        return fail("the update signature's trusted comment is not signed by the update key");
    return {};
}

Status verify_package_bytes(const PublicKey& key, const Signature& signature, std::string_view bytes) {
    if (auto s = verify_signature_header(key, signature); !s) return s;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (signature.algorithm == SignatureAlgorithm::Legacy)
        return verify_digest_or_bytes(key, signature, data, bytes.size());
    // A 64-byte (crypto_generichash_BYTES_MAX) unkeyed BLAKE2b digest of the package.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data, bytes.size(), nullptr, 0);
    return verify_digest_or_bytes(key, signature, digest, sizeof digest);
}

Status verify_package_file(const PublicKey& key, const Signature& signature, int fd) {
    if (auto s = verify_signature_header(key, signature); !s) return s;
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(std::string("cannot read the update package: ") + std::strerror(errno));
    // The legacy branch maps exactly this many bytes.
    const auto size = static_cast<std::size_t>(st.st_size);

    if (signature.algorithm == SignatureAlgorithm::Legacy) {
        // The legacy form signs the bytes themselves: the whole package at once.
        if (size == 0) return verify_digest_or_bytes(key, signature, nullptr, 0);
        // The mapping is released after the check whatever its result.
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) return fail(std::string("cannot read the update package: ") + std::strerror(errno));
        Status result = verify_digest_or_bytes(key, signature, static_cast<const unsigned char*>(map), size);
        munmap(map, size);
        return result;
    }

    // The digest is built in 1 MiB chunks from explicit offsets, so memory stays bounded and the
    // descriptor's position is not moved.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buffer(1 << 20);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("cannot read the update package: ") + std::strerror(errno));
        }
        if (n == 0) break;
        crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
        offset += n;
    }
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    return verify_digest_or_bytes(key, signature, digest, sizeof digest);
}

bool trusted_comment_names_version(std::string_view comment, std::string_view version) {
    // The comment is split on spaces and tabs, and one token must equal "version:" plus the
    // version exactly: "file:x version:1.2.0" matches "1.2.0" but not "1.2".
    const std::string wanted = "version:" + std::string(version);
    std::size_t i = 0;
    while (i < comment.size()) {
        while (i < comment.size() && (comment[i] == '\t' || comment[i] == ' ')) ++i;
        std::size_t end = i;
        while (end < comment.size() && comment[end] != '\t' && comment[end] != ' ') ++end;
        if (end > i && comment.substr(i, end - i) == wanted) return true;
        i = end;
    }
    return false;
}

}  // namespace cvn::platform::update

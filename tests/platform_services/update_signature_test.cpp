// Minisign verification of update packages, against signatures made here
// with libsodium from a fixed seed (the same layout the fake update host
// writes, so both sides of the format are pinned).
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/base64.h"
#include "platform/qt/update/update_signature.h"

using namespace cvn::platform::update;
using cvn::Status;

namespace {

// Uses the standard alphabet with padding. sodium_base64_encoded_len counts a terminating NUL, so
// 3 bytes give a length of 5, and the string is cut to the 4 characters of text.
std::string b64(const std::string& raw) {
    std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminator
    return out;
}

// A deterministic Ed25519 key pair: a seed of 32 copies of one byte always gives the same keys, so
// every signature made in these tests can be reproduced. id is the 8-byte key id written into the
// key and signature lines.
struct TestKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::string id;
    explicit TestKey(unsigned char seed_byte, std::string key_id) : id(std::move(key_id)) {
        EXPECT_GE(sodium_init(), 0);
        unsigned char seed[crypto_sign_SEEDBYTES];
        std::fill(std::begin(seed), std::end(seed), seed_byte);
        crypto_sign_seed_keypair(pk, sk, seed);
    }
    // The inner line is "Ed", the key id and the 32-byte public key, 42 bytes in all; the whole
    // file is base64-encoded again because parse_public_key takes it in that form here.
    std::string public_file() const {
        const std::string line = b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk));
        return b64("untrusted comment: minisign public key\n" + line + "\n");
    }
    std::string sign(const std::string& message) const {
        unsigned char sig[crypto_sign_BYTES];
        // A detached signature is always crypto_sign_BYTES (64) long and carries no copy of the
        // message.
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
        return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    }
};

// One key shared by the whole test binary, built on first use. Its id bytes 01 to 08 appear in
// error text reversed, as 0807060504030201.
const TestKey& key() {
    static const TestKey k(7, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    return k;
}

// An unkeyed 64-byte BLAKE2b digest: the "ED" algorithm signs this digest, while legacy "Ed" signs
// the package bytes themselves.
std::string blake2b(const std::string& bytes) {
    unsigned char digest[64];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       nullptr, 0);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The defaults give a valid prehashed signature from the shared key; each field lets a case break
// one part of the file.
struct SignOptions {
    std::string algorithm = "ED";
    std::string comment = "timestamp:1\tfile:corvane-desktop\tversion:0.2.0";
    std::string comment_shown;  // replaces the comment after signing when set
    std::string key_id;         // replaces the key id in the signature when set
    const TestKey* signer = &key();
};

// The global signature always covers the package signature followed by o.comment, so setting
// comment_shown writes a trusted comment that differs from what was signed. The result has four
// lines: untrusted comment, algorithm with key id and signature, trusted comment, global
// signature, and the whole text is base64-encoded again.
std::string signature_file(const std::string& package, const SignOptions& o) {
    const std::string sig = o.signer->sign(o.algorithm == "ED" ? blake2b(package) : package);
    const std::string global = o.signer->sign(sig + o.comment);
    const std::string id = o.key_id.empty() ? o.signer->id : o.key_id;
    return b64("untrusted comment: signature\n" + b64(o.algorithm + id + sig) + "\ntrusted comment: " +
               (o.comment_shown.empty() ? o.comment : o.comment_shown) + "\n" + b64(global) + "\n");
}

Status verify(const std::string& package, const std::string& signature_b64) {
    auto pk = parse_public_key(key().public_file());
    // A parse failure returns at once, so the two verification paths are only compared for files
    // that parse.
    if (!pk) return cvn::fail(pk.error());
    auto sig = parse_signature(signature_b64);
    if (!sig) return cvn::fail(sig.error());
    // Both the in-memory and the file path must agree.
    const Status in_memory = verify_package_bytes(pk.value(), sig.value(), package);
    const int fd = memfd_create("package", 0);
    EXPECT_EQ(write(fd, package.data(), package.size()), static_cast<ssize_t>(package.size()));
    const Status from_file = verify_package_file(pk.value(), sig.value(), fd);
    close(fd);
    // Only ok() is compared between the two paths; the file path's Status is returned, so the
    // error fragments in the tables are matched against its message.
    EXPECT_EQ(in_memory.ok(), from_file.ok());
    return from_file;
}

}  // namespace

TEST(UpdateSignature, TableOfSignatures) {
    // A package of about 300 KB; `other` has seed 9 but the same key id as the shared key, so the
    // id check passes and only the signature checks can reject it, which the expected fragment
    // shows as the trusted-comment check.
    const std::string package = std::string("\x7f" "ELF", 4) + std::string(300000, 'x') + "tail";
    const TestKey other(9, key().id);
    struct Case {
        const char* name;
        SignOptions options;
        std::string served;  // the package as served; `package` is what was signed
        const char* error;   // expected error fragment, or null when valid
    };
    std::string changed = package;
    // Flips the lowest bit of one byte in the middle of the package, after signing, so only the
    // package signature can catch it.
    changed[150000] ^= 1;
    const Case cases[] = {
        {"prehashed", {}, package, nullptr},
        {"legacy", {.algorithm = "Ed"}, package, nullptr},
        {"a byte changed after signing", {}, changed, "signature is invalid"},
        {"a byte changed, legacy", {.algorithm = "Ed"}, changed, "signature is invalid"},
        {"wrong key id", {.key_id = std::string(8, '\x55')}, package, "another key (key id 5555555555555555, expected 0807060504030201)"},
        {"another key with the same id", {.signer = &other}, package, "trusted comment is not signed"},
        {"trusted comment changed", {.comment_shown = "timestamp:1\tfile:corvane-desktop\tversion:9.9.9"}, package,
         "trusted comment is not signed"},
    };
    for (const auto& c : cases) {
        const Status s = verify(c.served, signature_file(package, c.options));
        if (!c.error) {
            EXPECT_TRUE(s.ok()) << c.name << ": " << s.error();
        } else {
            ASSERT_FALSE(s.ok()) << c.name;
            EXPECT_NE(s.error().find(c.error), std::string::npos) << c.name << ": " << s.error();
        }
    }
}

TEST(UpdateSignature, EmptyPackages) {
    // An empty package verifies under both algorithms, and a legacy signature of "" does not cover
    // "x".
    EXPECT_TRUE(verify("", signature_file("", {})).ok());
    EXPECT_TRUE(verify("", signature_file("", {.algorithm = "Ed"})).ok());
    EXPECT_FALSE(verify("x", signature_file("", {.algorithm = "Ed"})).ok());
}

TEST(UpdateSignature, MalformedFilesAreRefused) {
    // good is the decoded text of a valid signature file, four lines each ending in a newline.
    // lines(n) rebuilds it without line n, counting from 0, and keeps the other lines' newlines.
    const std::string good = cvn::base64_decode(signature_file("x", {})).value();
    const auto lines = [&](int drop) {
        std::string out;
        int n = 0;
        for (std::size_t i = 0; i < good.size();) {
            const auto end = good.find('\n', i);
            if (n++ != drop) out += good.substr(i, end - i + 1);
            i = end + 1;
        }
        return out;
    };
    // Beyond the missing lines and a trailing extra line: "EX" with 72 bytes has the right length
    // (2 + 8 + 64) but an unknown algorithm, "ED" with 71 is one byte short, and 40000 "A"s are
    // valid base64 characters that still make no signature file.
    const std::string bad[] = {
        "",
        "not base64!",
        b64("untrusted comment: x\n"),
        b64(lines(0)),  // no untrusted comment line
        b64(lines(2)),  // no trusted comment line
        b64(lines(3)),  // no global signature
        b64(good + "extra\n"),
        b64("untrusted comment: x\n" + b64("EX" + std::string(72, 'a')) + "\ntrusted comment: t\n" + b64(std::string(64, 'g')) + "\n"),
        b64("untrusted comment: x\n" + b64("ED" + std::string(71, 'a')) + "\ntrusted comment: t\n" + b64(std::string(64, 'g')) + "\n"),
        std::string(40000, 'A'),
    };
    for (const auto& text : bad) EXPECT_FALSE(parse_signature(text).ok()) << text.substr(0, 60);
    EXPECT_TRUE(parse_signature(b64(good)).ok());
    // CRLF line ends and a missing last newline are read as minisign writes them elsewhere.
    std::string crlf;
    // Turns every newline into CRLF, then drops the last CRLF, so both line-end variants are tried
    // at once.
    for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(parse_signature(b64(crlf.substr(0, crlf.size() - 2))).ok());

    EXPECT_FALSE(parse_public_key("").ok());
    // A public key line is "Ed", an 8-byte id and 32 key bytes, 42 in all: "Ed" with 39 bytes is
    // one short, and "Ex" with 40 has the right length but the wrong algorithm.
    EXPECT_FALSE(parse_public_key(b64("untrusted comment: k\n" + b64("Ed" + std::string(39, 'k')) + "\n")).ok());
    EXPECT_FALSE(parse_public_key(b64("untrusted comment: k\n" + b64("Ex" + std::string(40, 'k')) + "\n")).ok());
    EXPECT_TRUE(parse_public_key(key().public_file()).ok());
}

TEST(UpdateSignature, TrustedCommentNamesTheVersionAsAField) {
    // The version must be a whole field: "version:" at the start of the comment or after a tab or
    // space, followed by exactly the text and then a separator or the end. So "0.2" and "0.2.01"
    // do not match "0.2.0", and "version:" inside the value of the "file:" field does not count.
    EXPECT_TRUE(trusted_comment_names_version("timestamp:1\tfile:x\tversion:0.2.0", "0.2.0"));
    EXPECT_TRUE(trusted_comment_names_version("version:1.0.0-rc.1 file:x", "1.0.0-rc.1"));
    EXPECT_FALSE(trusted_comment_names_version("timestamp:1\tversion:0.2.0", "0.2"));
    EXPECT_FALSE(trusted_comment_names_version("timestamp:1\tversion:0.2.0", "0.2.01"));
    EXPECT_FALSE(trusted_comment_names_version("timestamp:1\tfile:version:0.2.0", "0.2.0"));
    EXPECT_FALSE(trusted_comment_names_version("", "0.2.0"));
}

TEST(UpdateSignature, TheTestBuildKeyVerifiesTheFakeHostsSignatures) {
    // The fake update host signs with the seed of tools/fake-service/update-signing.mjs; the
    // test build carries its public half. Both must be the same key.
    auto configured = parse_public_key(CVN_TEST_UPDATE_PUBKEY);
    ASSERT_TRUE(configured.ok()) << configured.error();
    const std::string phrase = "corvane desktop test update key, not for releases";
    unsigned char seed[32];
    crypto_hash_sha256(seed, reinterpret_cast<const unsigned char*>(phrase.data()), phrase.size());
    unsigned char pk[32], sk[64];
    crypto_sign_seed_keypair(pk, sk, seed);
    EXPECT_EQ(0, std::memcmp(pk, configured.value().key.data(), 32));
    EXPECT_EQ(key_id_text(configured.value().key_id), "680F7E5BA9D2C431");
}

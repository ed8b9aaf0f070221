/*
 * Seals text under a 32-byte key together with associated data, here a user name, and opens it
 * again. A stored value is a prefix followed by the base64url form of nonce, ciphertext and tag in
 * that order. The tests take such values apart, change one piece and check which of two errors
 * comes back: rejected for a value of the right form that fails authentication, malformed for one
 * without that form. A published AES-256-GCM vector and the derived keys are checked last.
 */
#include "crypto/secret_box.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>
#include <string>

#include "crypto/jwt.h"

namespace havrel::crypto {
namespace {

// Fills the key with consecutive bytes, so keyOf(1) is 1 to 32 and keyOf(2) is 2 to 33. Different
// arguments give different keys, and the same argument gives the same key again.
std::array<uint8_t, kSecretKeySize> keyOf(uint8_t first) {
  std::array<uint8_t, kSecretKeySize> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

// value() throws when the key is refused, which fails the test at that point.
SecretBox boxOf(uint8_t first) { return SecretBox::create(keyOf(first)).value(); }

// The raw bytes of a sealed value changed by `change`, sealed again in the stored form.
std::string altered(const std::string& sealed, const std::function<void(std::string&)>& change) {
  // The prefix is not base64url data, so it comes off before decoding and goes back on afterwards.
  // The result is well formed again, and a change made to the raw bytes gets as far as the
  // authentication.
  std::string raw = base64URLDecode(sealed.substr(kSealedPrefix.size())).value();
  change(raw);
  return std::string(kSealedPrefix) + base64URLEncode(raw);
}

TEST(SecretBoxTest, SealedValuesOpenToWhatWasSealed) {
  const SecretBox box = boxOf(1);
  // Covers an empty text, a usual secret, a long one and three bytes including NUL and 0xFF, whose
  // length is given so that the NUL does not end the string.
  for (const std::string& plaintext : {std::string(), std::string("JBFHX9CSUMMI2IFV"),
                                       std::string(1000, 'x'), std::string("\0\xff\n", 3)}) {
    SCOPED_TRACE(plaintext.size());
    const auto sealed = box.seal(plaintext, "user-1");
    ASSERT_TRUE(sealed.has_value());
    EXPECT_TRUE(isSealed(*sealed));
    // An empty string is found at position 0 of any string, so the search makes sense only for a
    // text with content.
    if (!plaintext.empty()) {
      EXPECT_EQ(sealed->find(plaintext), std::string::npos);
    }
    EXPECT_EQ(box.open(*sealed, "user-1"), plaintext);
  }
}

TEST(SecretBoxTest, EverySealDrawsANewNonce) {
  const SecretBox box = boxOf(1);
  std::set<std::string> seen;
  // Key, text and associated data stay the same, so only a new nonce can make the results differ.
  // The set drops duplicates, and a single repeat would bring its size below 64.
  for (int i = 0; i < 64; ++i) seen.insert(box.seal("same secret", "same user").value());
  EXPECT_EQ(seen.size(), 64u);
}

TEST(SecretBoxTest, AnythingButTheSealedValueUnderItsKeyAndDataIsRefused) {
  const SecretBox box = boxOf(1);
  const std::string sealed = box.seal("JBFHX9CSUMMI2IFV", "user-1").value();
  struct Case {
    const char* name;
    // Each case is a call that runs later, inside the loop, so a failure is reported under the
    // name of its case. The lambdas refer to the box and the sealed value above, which outlive the
    // table.
    std::function<std::expected<std::string, core::Error>()> open;
    const core::Error& error;
  };
  const Case cases[] = {
      {"another key", [&] { return boxOf(2).open(sealed, "user-1"); }, ErrSealedRejected},
      {"another user", [&] { return box.open(sealed, "user-2"); }, ErrSealedRejected},
      {"no associated data", [&] { return box.open(sealed, ""); }, ErrSealedRejected},
      {"a changed nonce",
       [&] { return box.open(altered(sealed, [](std::string& r) { r[0] ^= 1; }), "user-1"); },
       ErrSealedRejected},
      {"a changed ciphertext",
       [&] {
         // The nonce takes up the first kSealNonceSize bytes, so this index is the first byte of
         // the ciphertext.
         return box.open(altered(sealed, [](std::string& r) { r[kSealNonceSize] ^= 0x80; }),
                         "user-1");
       },
       ErrSealedRejected},
      {"a changed tag",
       [&] { return box.open(altered(sealed, [](std::string& r) { r.back() ^= 1; }), "user-1"); },
       ErrSealedRejected},
      {"a cut tag",
       [&] { return box.open(altered(sealed, [](std::string& r) { r.pop_back(); }), "user-1"); },
       ErrSealedRejected},
      {"a byte added",
       [&] { return box.open(altered(sealed, [](std::string& r) { r += 'x'; }), "user-1"); },
       ErrSealedRejected},
      {"only a nonce and a tag, of another value",
       [&] {
         // The sealed text has 16 characters and GCM keeps the length, so this removes the whole
         // ciphertext. What is left has the size of a sealed empty text and is refused by its tag,
         // not by its length.
         return box.open(altered(sealed, [](std::string& r) { r.erase(kSealNonceSize, 16); }),
                         "user-1");
       },
       ErrSealedRejected},
      {"too short for a nonce and a tag",
       [&] {
         // A 12-byte nonce and a 16-byte tag need 28 bytes, and 27 is one short.
         return box.open(std::string(kSealedPrefix) + base64URLEncode(std::string(27, 'a')),
                         "user-1");
       },
       ErrSealedMalformed},
      {"no prefix", [&] { return box.open(sealed.substr(kSealedPrefix.size()), "user-1"); },
       ErrSealedMalformed},
      {"another version", [&] { return box.open("enc2:" + sealed.substr(5), "user-1"); },
       ErrSealedMalformed},
      {"not base64url", [&] { return box.open(sealed + "=", "user-1"); }, ErrSealedMalformed},
      {"the clear secret", [&] { return box.open("JBFHX9CSUMMI2IFV", "user-1"); },
       ErrSealedMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = c.open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(core::Is(opened.error(), c.error)) << opened.error().message();
  }
}

TEST(SecretBoxTest, OnlyKeysOf32BytesAreTaken) {
  // 31 and 33 are the neighbours of the right size. 16 is a valid AES-128 key length and must be
  // refused all the same.
  for (const size_t size : {0, 16, 31, 33, 64}) {
    SCOPED_TRACE(size);
    const std::string key(size, 'k');
    const auto box = SecretBox::create({reinterpret_cast<const uint8_t*>(key.data()), key.size()});
    ASSERT_FALSE(box.has_value());
    EXPECT_TRUE(core::Is(box.error(), ErrSecretKeySize));
  }
}

// A known key, nonce and plaintext give the ciphertext and tag AES-256-GCM gives (NIST's GCM test
// vector 16, key of case 14 with the data of case 16), so the stored form is the standard one.
TEST(SecretBoxTest, OpensAStandardAES256GCMValue) {
  const auto hex = [](std::string_view text) {
    std::string out;
    // Reads two digits at a time, so "fe" becomes the byte 254.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    }
    return out;
  };
  const std::string key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string nonce = hex("cafebabefacedbaddecaf888");
  // The text is 60 bytes long, not a multiple of the 16-byte AES block, so the last block is a
  // partial one.
  const std::string plaintext = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
      "b525b16aedf5aa0de657ba637b39");
  const std::string associated = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const std::string ciphertext = hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
      "828838c5f61e6393ba7a0abcc9f662");
  const std::string tag = hex("76fc6ece0f4e1768cddf8853bb2d551b");
  const auto box =
      SecretBox::create({reinterpret_cast<const uint8_t*>(key.data()), key.size()}).value();
  // The value is assembled by hand because seal draws its own nonce and could not reproduce the
  // vector. This line is also where the order of nonce, ciphertext and tag is pinned.
  const std::string stored = std::string(kSealedPrefix) + base64URLEncode(nonce + ciphertext + tag);
  EXPECT_EQ(box.open(stored, associated), plaintext);
}

// A derived key is the same for every box of one key (instances sharing a key file agree on it),
// differs by key and by label, and is not the sealing key itself.
TEST(SecretBoxTest, DerivedKeysFollowTheKeyAndTheLabel) {
  // Each call to boxOf builds a new box, so equal results cannot come from state kept inside one
  // box.
  const std::string a = boxOf(1).deriveKey("device").value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(boxOf(1).deriveKey("device").value(), a);
  EXPECT_NE(boxOf(2).deriveKey("device").value(), a);
  EXPECT_NE(boxOf(1).deriveKey("other").value(), a);
  const auto raw = keyOf(1);
  EXPECT_NE(a, std::string(raw.begin(), raw.end()));
}

}  // namespace
}  // namespace havrel::crypto

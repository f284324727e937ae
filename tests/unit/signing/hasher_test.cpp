/*
 * Checks the Hasher's SHA-256, HMAC-SHA-256 and hex encoding against published vectors and values
 * computed with other tools. Two helpers turn raw digests into hex text, so the digest comparisons
 * also rely on hexEncode, which has a test of its own to tell the two kinds of failure apart.
 * Inputs are passed with their lengths, and several hold zero bytes to show that nothing is read
 * as a C string. Each helper call uses a new Hasher, so no state carries over from one vector to
 * the next.
 */
#include <vessik/speech/hasher.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Reads two digits at a time, so "0102" becomes the bytes 0x01 and 0x02. The loop condition needs
// a full pair, which means a last single digit is dropped without an error.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The caller supplies the 32-byte buffer and hashSHA256 returns the number of bytes in the digest.
// Zeroing the buffer first keeps the output defined even if the call were to write nothing.
std::string sha256Hex(const std::string& text) {
    Hasher h;
    unsigned char digest[32] = {};
    EXPECT_EQ(h.hashSHA256(text, digest), 32);
    return h.hexEncode(digest, sizeof digest);
}

// hmac returns an array that the caller owns, hence the unique_ptr of array type, which releases
// it with delete[]. The cast is there because the key parameter is a pointer to non-const char.
std::string hmacHex(const std::string& key, const std::string& data) {
    Hasher h;
    std::unique_ptr<unsigned char[]> mac(
        h.hmac(const_cast<char*>(key.data()), static_cast<unsigned int>(key.size()), data));
    return h.hexEncode(mac.get(), 32);
}

TEST(HasherTest, HexEncodeWritesTwoLowerCaseDigitsPerByte) {
    Hasher h;
    EXPECT_EQ(h.hexEncode(nullptr, 0), "");

    // 0x00 and 0x0F need a leading zero digit, and bytes from 0x80 up would come out wrong if they
    // were widened as signed values. The length counts input bytes, so 2 gives four digits.
    unsigned char bytes[] = {0x00, 0xAB, 0x0F, 0xF0, 0x7F, 0x80, 0xFF};
    EXPECT_EQ(h.hexEncode(bytes, 2), "00ab");
    EXPECT_EQ(h.hexEncode(bytes, sizeof bytes), "00ab0ff07f80ff");

    // Byte value n takes the digits at 2n and 2n+1, so 0x9A (154) is found at offset 308.
    std::vector<unsigned char> all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i);
    const std::string hex = h.hexEncode(all.data(), all.size());
    ASSERT_EQ(hex.size(), 512u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hex.substr(0x9A * 2, 2), "9a");
}

// FIPS 180-4 / NIST CSRC example values.
TEST(HasherTest, Sha256MatchesFipsVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The lengths exercise the padding. 56 bytes fill most of a 64-byte block and leave no room
    // for the marker byte and the 8-byte length, so a second block is needed; a million bytes run
    // through many blocks.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256Hex(c.input), c.digest) << "input of " << c.input.size() << " bytes";
    }
}

TEST(HasherTest, Sha256HashesEmbeddedZeroBytes) {
    // The explicit length is needed, since a string built from the literal alone would end at the
    // zero byte.
    const std::string withZero("ab\0cd", 5);
    // printf 'ab\0cd' | sha256sum
    EXPECT_EQ(sha256Hex(withZero),
              "1bd95cf6379b94fd3b6ceb1390b70b822c76442c4bfb8273b941e09d8dfd9b56");
}

// RFC 4231, test cases 1-4, 6 and 7 (case 5 is a truncated output, which this API has not).
TEST(HasherTest, HmacSha256MatchesRfc4231) {
    struct Case {
        std::string key;
        std::string data;
        const char* mac;
    };
    // HMAC-SHA-256 works on 64-byte blocks: the 131-byte keys are longer and must be hashed first,
    // while the 4, 20 and 25-byte keys are padded with zeros.
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hmacHex(c.key, c.data), c.mac) << "key of " << c.key.size() << " bytes";
    }
}

TEST(HasherTest, HmacAuthenticatesTheWholeMessageZeroBytesIncluded) {
    // python3 -c 'import hmac,hashlib;print(hmac.new(b"key",b"ab\0cd",hashlib.sha256).hexdigest())'
    EXPECT_EQ(hmacHex("key", std::string("ab\0cd", 5)),
              "7a2d134a4f0fe2a70469c715a6bad9309f42c257be8b71fb7703d356c262f1b3");
    // The same for the message "ab": what a reader stopping at the zero byte would give.
    EXPECT_EQ(hmacHex("key", "ab"),
              "5c1c0c948cbef5ad7d191e46e5901fa0395f85f694fa4633f665a1a637017b65");
}

// The zero byte has to be inside the key. HMAC pads short keys with zeros, so "k" and "k" followed
// by a zero byte give the same MAC, whereas "k\0y" differs from "k" unless reading stops at the
// zero.
TEST(HasherTest, HmacKeyMayHoldZeroBytesAndBeEmpty) {
    // The key is taken by length: a zero byte inside it matters.
    EXPECT_NE(hmacHex(std::string("k\0y", 3), "msg"), hmacHex("k", "msg"));
    // python3 -c 'import hmac,hashlib;print(hmac.new(b"",b"msg",hashlib.sha256).hexdigest())'
    EXPECT_EQ(hmacHex("", "msg"),
              "5f576a8d68fe4fb7eb823227246353c0870c3b0e878997341db1226b4bd88d61");
}

}  // namespace

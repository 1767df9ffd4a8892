/*
 * Checks the encoders, digests and random ids against fixed vectors, expected error texts and the
 * shape of the output. Base64 cases sit in tables, and the decoding table runs every input through
 * both the lenient and the strict decoder, so their differences stand side by side. Random output
 * has no fixed value, so those tests look at form, length and distinctness. The last test forks
 * and compares an id made in the child with one the parent makes afterwards.
 */
#include "host/codec.hpp"

#include <optional>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/errors.hpp"

namespace host {
namespace {

TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    std::string bytes, standard, urlsafe;
  };
  // The last two rows reach the characters where the alphabets differ: fb ff splits into the
  // six-bit values 62, 63 and 60, giving "+/8" or "-_8" plus one padding character.
  const Case cases[] = {{"", "", ""},
                        {"f", "Zg==", "Zg=="},
                        {"fo", "Zm8=", "Zm8="},
                        {"foo", "Zm9v", "Zm9v"},
                        {"foob", "Zm9vYg==", "Zm9vYg=="},
                        {"\xff\xfe\xfd", "//79", "__79"},
                        {"\xfb\xff", "+/8=", "-_8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64_urlsafe_encode(c.bytes), c.urlsafe);
    EXPECT_EQ(base64_decode_strict(c.standard), c.bytes);
    EXPECT_EQ(base64_urlsafe_decode(c.urlsafe), c.bytes);
  }
  EXPECT_EQ(base64_urlsafe_encode("f", false), "Zg");
  EXPECT_EQ(base64_urlsafe_decode("+/8="), "\xfb\xff");
}

// nullopt in a column means the decoder raises ValueError with the message given beside it.
TEST(Base64, StrictAndLenientDecodingDiffer) {
  struct Case {
    std::string text;
    std::optional<std::string> lenient;
    std::string lenient_error;
    std::optional<std::string> strict;
    std::string strict_error;
  };
  const std::string one_more = "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4";
  // In "ab==cd" the values 26 and 27 give twelve bits: the first eight are 0x69, "i", and the
  // other four are dropped. In "YW=Jj" a single "=" after two characters is no complete padding,
  // so lenient decoding goes on to "abc".
  const Case cases[] = {
      {"YWJj\nZA==", "abcd", "", std::nullopt, "Only base64 data is allowed"},
      {"YWJj*ZA==", "abcd", "", std::nullopt, "Only base64 data is allowed"},
      {"YW=Jj", "abc", "", std::nullopt, "Discontinuous padding not allowed"},
      {"ab==cd", "i", "", std::nullopt, "Excess data after padding"},
      {"YWJjZA===", "abcd", "", std::nullopt, "Excess data after padding"},
      {"=", "", "", std::nullopt, "Leading padding not allowed"},
      {"YWJj=", "abc", "", std::nullopt, "Excess padding not allowed"},
      {"YWJjZA==YQ==", "abcd", "", std::nullopt, "Excess data after padding"},
      {"YWJjZA==", "abcd", "", "abcd", ""},
      {"YQ", std::nullopt, "Incorrect padding", std::nullopt, "Incorrect padding"},
      {"YWJjZA=", std::nullopt, "Incorrect padding", std::nullopt, "Incorrect padding"},
      {"abcde", std::nullopt, one_more, std::nullopt, one_more},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto check = [](auto decode, const std::string& text, const std::optional<std::string>& expected,
                    const std::string& error) {
      if (expected) {
        EXPECT_EQ(decode(text), *expected);
        return;
      }
      try {
        decode(text);
        // Reached only when decode returned although an error was expected.
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), error);
      }
    };
    check(base64_decode, c.text, c.lenient, c.lenient_error);
    check(base64_decode_strict, c.text, c.strict, c.strict_error);
  }
}

TEST(Hex, RoundTripAndErrors) {
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  EXPECT_EQ(hex_encode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_THROW(hex_decode("abc"), ValueError);
  EXPECT_THROW(hex_decode("zz"), ValueError);
}

TEST(Digests, KnownVectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_digest("abc").size(), 32u);
  Sha256 hasher;
  // Neither the split nor the empty piece may change the digest.
  hasher.update("a").update("").update("bc");
  EXPECT_EQ(hasher.hex_digest(), sha256_hex("abc"));
  EXPECT_THROW(hasher.update("more"), RuntimeError);
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(RandomIds, Uuid4AndTokensHaveTheirForm) {
  // xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx with lower-case hex digits and Y one of 8, 9, a, b.
  auto has_uuid_form = [](const std::string& id) {
    // The length is tested first, so indexes 14 and 19, the starts of the third and fourth groups,
    // are in range.
    if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (id[i] == '-')) return false;
      if (!dash && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = uuid4();
    EXPECT_TRUE(has_uuid_form(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(uuid4_hex().size(), 32u);
  EXPECT_EQ(random_hex(16).size(), 32u);
  EXPECT_NE(random_hex(16), random_hex(16));
  EXPECT_EQ(random_bytes(0), "");
}

// Ids come from a batch of random bytes each thread keeps; a forked child must not repeat the
// ids its parent goes on to hand out.
TEST(RandomIds, ForkedChildDoesNotRepeatTheParentsIds) {
  (void)uuid4();   // the batch is filled and partly used
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Both processes take their next id after the fork, so a batch inherited unchanged would give
    // the same id twice.
    const std::string id = uuid4();
    const ssize_t written = write(pipe_fds[1], id.data(), id.size());
    // _exit ends the child here, without running the parent's exit handlers or flushing copied
    // stdio buffers.
    _exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  // While the parent held this end open, read could never report end of file if the child wrote
  // too little.
  close(pipe_fds[1]);
  std::string child_id(36, '\0');
  std::size_t got = 0;
  while (got < child_id.size()) {
    const ssize_t n = read(pipe_fds[0], child_id.data() + got, child_id.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A short read would leave zero bytes in child_id, and the comparison below would then pass
  // without proving anything.
  ASSERT_EQ(got, child_id.size());
  EXPECT_NE(child_id, uuid4());
}

}  // namespace
}  // namespace host

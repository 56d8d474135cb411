#include "setup/control_key.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

std::string hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

const unsigned char* bytes_of(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The system's HMAC-SHA256 as the answer uses it, against the published
// test vectors: short and long keys and data, a key longer than the block
// (hashed first), and one vector whose published value is only its first
// 16 bytes.
TEST(HmacSha256Test, GivesThePublishedTestVectors) {
  struct VectorCase {
    std::string key;
    std::string data;
    const char* want;  // hex; a prefix of the MAC where it is shorter
  };
  std::string counting;
  for (int i = 1; i <= 25; ++i) {
    counting += static_cast<char>(i);
  }
  const VectorCase cases[] = {
    { std::string(20, '\x0b'), "Hi There",
      "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7" },
    { "Jefe", "what do ya want for nothing?",
      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843" },
    { std::string(20, '\xaa'), std::string(50, '\xdd'),
      "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe" },
    { counting, std::string(50, '\xcd'),
      "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b" },
    { std::string(20, '\x0c'), "Test With Truncation",
      "a3b6167473100ee06e0c796c2955552b" },
    { std::string(131, '\xaa'),
      "Test Using Larger Than Block-Size Key - Hash Key First",
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54" },
    { std::string(131, '\xaa'),
      "This is a test using a larger than block-size key and a larger than "
      "block-size data. The key needs to be hashed before being used by the "
      "HMAC algorithm.",
      "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2" },
  };
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.want);
    unsigned char mac[net::hmac_sha256_length];
    ASSERT_TRUE(net::hmac_sha256(bytes_of(c.key), c.key.size(),
                                 bytes_of(c.data), c.data.size(), mac));
    const std::string want = c.want;
    EXPECT_EQ(want, hex(mac, sizeof mac).substr(0, want.size()));
  }
}

// A key file in a directory of its own, written with the given mode.
class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/wrex-key-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    directory_ = pattern;
    path_ = directory_ + "/key";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(directory_.c_str());
  }
  void write_key(const std::string& bytes, mode_t mode) {
    unlink(path_.c_str());
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
    ASSERT_EQ(0, std::fclose(f));
    ASSERT_EQ(0, chmod(path_.c_str(), mode));
  }

  std::string directory_;
  std::string path_;
};

// The key is the file's bytes less one line end; a file others can read,
// or an empty or too long key, is refused by name, whoever runs the test
// (root too), and leaves no key behind.
TEST_F(KeyFileTest, LoadsAPrivateFileAndRefusesEveryOther) {
  struct LoadCase {
    std::string bytes;
    mode_t mode;
    const char* want_why;  // null: loaded
    std::string want_key;
  };
  const std::string most(1024, 'k');
  const LoadCase cases[] = {
    { "secret\n", 0600, nullptr, "secret" },
    { "secret\r\n", 0600, nullptr, "secret" },
    { "two\nlines\n", 0600, nullptr, "two\nlines" },
    { "secret", 0400, nullptr, "secret" },
    { most, 0600, nullptr, most },
    { most + "\n", 0600, nullptr, most },
    { "secret\n", 0644, "can be read by others; chmod 600 it", "" },
    { "secret\n", 0640, "can be read by others; chmod 600 it", "" },
    { "secret\n", 0604, "can be read by others; chmod 600 it", "" },
    { "secret\n", 0620, "can be read by others; chmod 600 it", "" },
    { "", 0600, "is empty", "" },
    { "\n", 0600, "is empty", "" },
    { most + "k", 0600, "is longer than 1024 bytes", "" },
    { most + "k\n", 0600, "is longer than 1024 bytes", "" },
    { std::string(5000, 'k'), 0600, "is longer than 1024 bytes", "" },
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 16) + " mode " + std::to_string(c.mode));
    write_key(c.bytes, c.mode);
    ControlKey key;
    const Failure failure = load_control_key(path_.c_str(), &key);
    if (c.want_why == nullptr) {
      ASSERT_FALSE(failure.failed());
      EXPECT_EQ(c.want_key,
                std::string(reinterpret_cast<const char*>(key.bytes),
                            static_cast<std::size_t>(key.length)));
      continue;
    }
    ASSERT_TRUE(failure.failed());
    EXPECT_EQ("key file " + path_, failure.label);
    EXPECT_STREQ(c.want_why, failure.why);
    EXPECT_EQ(0, key.length);
    EXPECT_EQ(std::string(sizeof key.bytes, '\0'),
              std::string(reinterpret_cast<const char*>(key.bytes),
                          sizeof key.bytes));
  }
}

// A pipe is refused at once, never waited on for a writer; so are a
// directory and a device.
TEST_F(KeyFileTest, MissingFileOrNoFileIsRefused) {
  ControlKey key;
  Failure failure = load_control_key(path_.c_str(), &key);
  ASSERT_TRUE(failure.failed());
  EXPECT_EQ("key file " + path_, failure.label);
  EXPECT_EQ(nullptr, failure.why);  // the system's reason is printed
  EXPECT_EQ(ENOENT, failure.error.system);

  ASSERT_EQ(0, mkfifo(path_.c_str(), 0600));
  for (const std::string& name :
       { path_, directory_, std::string("/dev/null") }) {
    SCOPED_TRACE(name);
    failure = load_control_key(name.c_str(), &key);
    ASSERT_TRUE(failure.failed());
    EXPECT_STREQ("is not a file", failure.why);
    EXPECT_EQ(0, key.length);
  }
}

// A key as load_control_key leaves it.
void set_key(ControlKey* key, const std::string& bytes) {
  std::memcpy(key->bytes, bytes.data(), bytes.size());
  key->length = static_cast<std::int32_t>(bytes.size());
}

struct Exchange {
  unsigned char challenge[key_challenge_length];
  // A request message: "wrxq", version 1, kind 1, length 13, and the field
  // protocol (tag 1, length 1) UDP.
  unsigned char request[13] = {
    'w', 'r', 'x', 'q', 1, 1, 0, 13, 0, 1, 0, 1, 1
  };
  Exchange() {
    for (int i = 0; i < key_challenge_length; ++i) {
      challenge[i] = static_cast<unsigned char>(i);
    }
  }
};

// The answer is HMAC-SHA256 under the key over the challenge and then the
// request, as the receiver computes it on its side.
TEST(ControlAnswerTest, IsTheMacOfTheChallengeThenTheRequest) {
  ControlKey key;
  set_key(&key, "secret");
  Exchange x;
  unsigned char mac[key_answer_length];
  ASSERT_TRUE(
      control_answer(key, x.challenge, x.request, sizeof x.request, mac));
  EXPECT_EQ("bc0715a1fadbeffe4f53b5841da27445f78f0c3e4f87b9b888122a2a8ce02c4b",
            hex(mac, sizeof mac));
  EXPECT_TRUE(control_answer_matches(key, x.challenge, x.request,
                                     sizeof x.request, mac, sizeof mac));
}

// Whatever changes, the answer fails: a new challenge (an answer
// replayed), any one bit of the request, any one byte of the answer, its
// length, or the key.
TEST(ControlAnswerTest, FailsWhenAnythingItCoversChanges) {
  ControlKey key;
  set_key(&key, "secret");
  Exchange x;
  unsigned char mac[key_answer_length];
  ASSERT_TRUE(
      control_answer(key, x.challenge, x.request, sizeof x.request, mac));

  Exchange fresh;
  fresh.challenge[7] ^= 0x40;
  EXPECT_FALSE(control_answer_matches(key, fresh.challenge, x.request,
                                      sizeof x.request, mac, sizeof mac));

  for (std::size_t bit = 0; bit < 8 * sizeof x.request; ++bit) {
    Exchange changed;
    changed.request[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    EXPECT_FALSE(control_answer_matches(key, x.challenge, changed.request,
                                        sizeof x.request, mac, sizeof mac))
        << "bit " << bit;
  }
  EXPECT_FALSE(control_answer_matches(key, x.challenge, x.request,
                                      sizeof x.request - 1, mac, sizeof mac));

  for (int i = 0; i < key_answer_length; ++i) {
    unsigned char wrong[key_answer_length];
    std::memcpy(wrong, mac, sizeof wrong);
    wrong[i] ^= 1;
    EXPECT_FALSE(control_answer_matches(key, x.challenge, x.request,
                                        sizeof x.request, wrong, sizeof wrong))
        << "byte " << i;
  }
  EXPECT_FALSE(control_answer_matches(key, x.challenge, x.request,
                                      sizeof x.request, mac, 0));
  EXPECT_FALSE(control_answer_matches(key, x.challenge, x.request,
                                      sizeof x.request, mac, sizeof mac - 1));

  ControlKey other;
  set_key(&other, "secreT");
  EXPECT_FALSE(control_answer_matches(other, x.challenge, x.request,
                                      sizeof x.request, mac, sizeof mac));
}

// Without a key, or for a request longer than a control message, there is
// no answer: the MAC is zeroed and no answer matches, a zeroed one neither.
TEST(ControlAnswerTest, NoKeyOrOverlongRequestHasNoAnswer) {
  Exchange x;
  unsigned char mac[key_answer_length];
  std::memset(mac, 0xee, sizeof mac);
  ControlKey none;
  EXPECT_FALSE(
      control_answer(none, x.challenge, x.request, sizeof x.request, mac));
  EXPECT_EQ(std::string(2 * sizeof mac, '0'), hex(mac, sizeof mac));
  EXPECT_FALSE(control_answer_matches(none, x.challenge, x.request,
                                      sizeof x.request, mac, sizeof mac));

  ControlKey key;
  set_key(&key, "secret");
  const unsigned char long_request[key_request_most + 1] = {};
  EXPECT_FALSE(
      control_answer(key, x.challenge, long_request, sizeof long_request, mac));
  EXPECT_FALSE(control_answer_matches(key, x.challenge, long_request,
                                      sizeof long_request, mac, sizeof mac));
  EXPECT_FALSE(control_answer(key, x.challenge, x.request, -1, mac));
}

// A difference anywhere is seen, the last byte's too.
TEST(SameSecretBytesTest, SeesADifferenceAtAnyByte) {
  const unsigned char a[4] = { 1, 2, 3, 4 };
  struct SameCase {
    unsigned char b[4];
    std::size_t n;
    bool same;
  };
  const SameCase cases[] = {
    { { 1, 2, 3, 4 }, 4, true },  { { 0, 2, 3, 4 }, 4, false },
    { { 1, 2, 7, 4 }, 4, false }, { { 1, 2, 3, 5 }, 4, false },
    { { 1, 2, 3, 5 }, 3, true },  { { 9, 9, 9, 9 }, 0, true },
  };
  for (const SameCase& c : cases) {
    SCOPED_TRACE(hex(c.b, 4) + " n " + std::to_string(c.n));
    EXPECT_EQ(c.same, same_secret_bytes(a, c.b, c.n));
  }
}

// Release zeroes every byte the key had.
TEST(ControlKeyTest, ReleaseWipesTheKey) {
  ControlKey key;
  set_key(&key, "secret");
  release_control_key(&key);
  EXPECT_EQ(0, key.length);
  EXPECT_EQ(
      std::string(sizeof key.bytes, '\0'),
      std::string(reinterpret_cast<const char*>(key.bytes), sizeof key.bytes));
}

}  // namespace

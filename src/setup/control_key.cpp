#include "setup/control_key.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

static_assert(key_answer_length == net::hmac_sha256_length,
              "the answer is one HMAC-SHA256");

ControlKey::~ControlKey() {
  release_control_key(this);
}

// Through a volatile pointer every store is made: the compiler may not drop
// them as writes to memory that is about to die.
void wipe_bytes(void* data, std::size_t n) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = 0;
  }
}

void release_control_key(ControlKey* key) {
  wipe_bytes(key->bytes, sizeof key->bytes);
  key->length = 0;
}

static Failure refused(ControlKey* key, const char* why) {
  release_control_key(key);
  return failure_because(key->label, why);
}

Failure load_control_key(const char* path, ControlKey* key) {
  release_control_key(key);
  std::snprintf(key->label, sizeof key->label, "key file %s", path);
  std::int32_t length = 0;
  net::NetError error;
  const net::KeyFile verdict = net::read_key_file(
      path, key->bytes, static_cast<std::int32_t>(sizeof key->bytes), &length,
      &error);
  switch (verdict) {
  case net::KeyFile::read:
    break;
  case net::KeyFile::failed:
    release_control_key(key);
    return failure_of(key->label, error);
  case net::KeyFile::open_to_others:
    return refused(key, "can be read by others; chmod 600 it");
  case net::KeyFile::not_a_file:
    return refused(key, "is not a file");
  case net::KeyFile::too_long:
    return refused(key, "is longer than 1024 bytes");
  }
  // One line's end is the editor's, not the key's.
  if (length > 0 && key->bytes[length - 1] == '\n') {
    --length;
    if (length > 0 && key->bytes[length - 1] == '\r') {
      --length;
    }
  }
  if (length == 0) {
    return refused(key, "is empty");
  }
  if (length > control_key_most) {
    return refused(key, "is longer than 1024 bytes");
  }
  // What was stripped goes too, so nothing is kept past length.
  wipe_bytes(key->bytes + length,
             sizeof key->bytes - static_cast<std::size_t>(length));
  key->length = length;
  return Failure();
}

bool control_answer(const ControlKey& key,
                    const unsigned char challenge[key_challenge_length],
                    const unsigned char* request, std::int32_t request_length,
                    unsigned char mac[key_answer_length]) {
  bool done = false;
  if (key.length > 0 && request_length >= 0 &&
      request_length <= key_request_most) {
    unsigned char data[key_challenge_length + key_request_most];
    std::memcpy(data, challenge, key_challenge_length);
    if (request_length > 0) {
      std::memcpy(data + key_challenge_length, request,
                  static_cast<std::size_t>(request_length));
    }
    done = net::hmac_sha256(
        key.bytes, static_cast<std::size_t>(key.length), data,
        static_cast<std::size_t>(key_challenge_length + request_length), mac);
  }
  if (!done) {
    wipe_bytes(mac, key_answer_length);
  }
  return done;
}

// The volatile accumulator is read and written once a byte, so the loop
// runs to the end whatever it has seen: no early exit for the compiler to
// make.
bool same_secret_bytes(const unsigned char* a, const unsigned char* b,
                       std::size_t n) {
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < n; ++i) {
    difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
  }
  return difference == 0;
}

bool control_answer_matches(const ControlKey& key,
                            const unsigned char challenge[key_challenge_length],
                            const unsigned char* request,
                            std::int32_t request_length,
                            const unsigned char* answer,
                            std::int32_t answer_length) {
  unsigned char expected[key_answer_length];
  // The answer's length is no secret: it is what the wire says.
  const bool matches =
      answer_length == key_answer_length &&
      control_answer(key, challenge, request, request_length, expected) &&
      same_secret_bytes(expected, answer, key_answer_length);
  wipe_bytes(expected, sizeof expected);
  return matches;
}

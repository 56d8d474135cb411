// The shared key of --key FILE and the answer it gives to a receiver's
// challenge. The receiver sends a fresh random challenge; the transmitter
// answers with HMAC-SHA256 under the key over the challenge followed by
// its whole request message as sent. The key itself never crosses the wire,
// and an answer is good for one challenge only, so a recorded one replayed
// against a new challenge fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "measure/outcome.h"

// The key is the file's bytes less one trailing newline ("\n" or "\r\n"),
// 1 to this many of them.
constexpr std::int32_t control_key_most = 1024;
// The challenge and the answer, as the control wire carries them.
constexpr std::int32_t key_challenge_length = 32;
constexpr std::int32_t key_answer_length = 32;
// The longest request an answer covers: a whole control message.
constexpr std::int32_t key_request_most = 1024;

// The key's bytes, never printed, wiped when the record goes; not copyable,
// so no copy outlives it unwiped.
struct ControlKey {
  // The file's bytes; room for the newline that is stripped.
  unsigned char bytes[control_key_most + 2] = {};
  std::int32_t length = 0;  // 0: no key loaded
  // "key file PATH", the label a failure to load it names.
  char label[4200] = "";

  ControlKey() = default;
  ControlKey(const ControlKey&) = delete;
  ControlKey& operator=(const ControlKey&) = delete;
  ~ControlKey();
};

// Zeroes n bytes at data in a way the compiler may not leave out.
void wipe_bytes(void* data, std::size_t n);
// Forgets the key: its bytes zeroed, its length 0.
void release_control_key(ControlKey* key);

// Reads the key from the file at path. Refused, with the key left empty:
// a file that is missing or unreadable (the system's reason), not a file,
// open to its group or others (POSIX), empty, or longer than
// control_key_most bytes.
Failure load_control_key(const char* path, ControlKey* key);

// The answer to challenge for the request message of request_length bytes
// (0 to key_request_most) into mac; false, mac zeroed, when the length is
// outside that or the system's cryptography refuses.
bool control_answer(const ControlKey& key,
                    const unsigned char challenge[key_challenge_length],
                    const unsigned char* request, std::int32_t request_length,
                    unsigned char mac[key_answer_length]);

// Whether answer (answer_length bytes as received; 0 when the transmitter
// gave none) is the answer to challenge for request under key. Every byte
// is compared, whatever the first difference, so the time taken tells
// nothing of how much of an answer was right. False whenever no answer can
// be computed, so a failure never lets an answer through.
bool control_answer_matches(const ControlKey& key,
                            const unsigned char challenge[key_challenge_length],
                            const unsigned char* request,
                            std::int32_t request_length,
                            const unsigned char* answer,
                            std::int32_t answer_length);

// Whether the n bytes at a and b are the same, in a time that depends on n
// alone.
bool same_secret_bytes(const unsigned char* a, const unsigned char* b,
                       std::size_t n);

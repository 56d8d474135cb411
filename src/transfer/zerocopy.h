// Moving the bytes without copying them through the process: the
// transmitter's --zerocopy sends the pattern from a memory file, the
// receiver's --skip-rx-copy has the kernel count and drop what arrives.
#pragma once

#include <cstdint>

#include "measure/outcome.h"
#include "platform/platform.h"
#include "setup/transfer_buffer.h"

// --zerocopy: the memory file holding exactly the bytes one write of the
// buffer sends, the pattern from its start, buflen of them. no_file
// without the option.
struct PatternFile {
  net::File file = net::no_file;
};

// The bytes of each datagram --skip-rx-copy still places in the buffer: a
// marker and a "too long" are judged by the length alone, which comes back
// whole, so none. A header the receiver must read goes here.
constexpr std::int32_t received_head_length = 0;

// Set-up for the two options, before any socket: with --zerocopy the
// pattern file, made from buffer (buflen bytes, filled here); with
// --skip-rx-copy the system checked for discarding receives. Where the
// system cannot, the failure is labelled with the option's name.
Failure prepare_copy_free(const TransferBuffer& buffer, PatternFile* pattern);

// Gives back what prepare_copy_free made, at the end of a test.
void release_pattern_file(const PatternFile& pattern);

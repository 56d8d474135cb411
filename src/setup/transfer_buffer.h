// The one buffer every send and receive of the run uses.
#pragma once

#include <cstdint>

#include "measure/outcome.h"
#include "settings/plan.h"

struct TransferBuffer {
  // The allocation: align_modulus + buflen bytes, or + the larger --gso
  // batch or --gro read.
  char* block;
  char* start;  // aligned first byte; the data bytes follow inside block
};

// --gso: datagrams of buflen bytes handed to the kernel in one send: as
// many as fit in the largest IPv4 datagram (65507 bytes of data), and no
// more than the 64 segments the kernel takes in one; at least 1.
std::int32_t gso_datagrams_per_send(std::int32_t buflen);

// --gro: the bytes one read offers, room for a whole coalesced train and
// for any single datagram; buflen itself when larger.
std::int32_t gro_read_length(std::int32_t buflen);

// The printable test pattern the transmitter's buffer carries: byte i holds
// 0x20 + i mod 95. A length of 0 or less writes nothing.
void fill_pattern(char* buffer, std::int32_t length);

// Allocates and aligns the buffer; the "malloc" failure when it cannot be
// had.
Failure allocate_transfer_buffer(const TestPlan& plan, TransferBuffer* buffer);

// Gives back what allocate_transfer_buffer took, at the end of a test.
void release_transfer_buffer(const TransferBuffer& buffer);

// The distance of start from an allocation at address, for a modulus and
// offset of 0 or more.
long long alignment_shift(unsigned long long address, long long modulus,
                          long long offset);

// The one buffer every send and receive of the run uses.
#pragma once

struct TransferBuffer {
  char* block;  // the allocation: align_modulus + buflen bytes
  char* start;  // aligned first byte; buflen bytes follow inside block
};

extern TransferBuffer transfer_buffer;

// Allocates and aligns the buffer.
// Ends the run through "malloc" when it cannot be had.
void allocate_transfer_buffer();

// The distance of start from an allocation at address, for a modulus and
// offset of 0 or more.
long long alignment_shift(unsigned long long address, long long modulus,
                          long long offset);

/*
 * Wraps the platform layer's socket calls so that the caller's TestRecord sees what each one cost.
 * A wrapper makes its call, adds one to io_calls and hands back the result and the error as they
 * came. counted_block_read alone loops; it goes through counted_read, so each of its reads is
 * counted by itself. The receiving wrappers and counted_write also pass their result to
 * note_wakeup, so a wake-up is in both io_calls and wakeups.
 */
#include "transfer/counted_io.h"

#include "measure/record.h"

// A receive (or a send, waiting on its receiver) that ended with its
// timeout is a real call, and counted as one; these wake-ups are also
// counted apart, as they move no data.
static void note_wakeup(TestRecord* record, std::int32_t n,
                        const net::NetError& error) {
  // The sign of n is tested first because error may still hold an earlier timeout:
  // counted_block_read hands the same error to each of its reads.
  if (n < 0 && net::receive_timed_out(error)) {
    ++record->totals.wakeups;
  }
}

std::int32_t counted_read(TestRecord* record, net::Socket s, char* buffer,
                          std::int32_t length, net::NetError* error) {
  std::int32_t n = net::receive_bytes(s, buffer, length, error);
  ++record->totals.io_calls;  // a failed call is still a call
  note_wakeup(record, n, *error);
  return n;
}

// With length 1000, reads giving 600, a timeout and then 400 return 1000 and add three to io_calls
// and one to wakeups. At least one read is made, even for a length of 0.
std::int32_t counted_block_read(TestRecord* record, net::Socket s, char* buffer,
                                std::int32_t length, net::NetError* error) {
  std::int32_t gathered = 0;
  do {
    std::int32_t n =
        counted_read(record, s, buffer + gathered, length - gathered, error);
    if (n < 0) {
      if (gathered > 0 && net::receive_timed_out(*error)) {
        // In a do-while this jumps to the condition, which still holds as gathered has not
        // changed, so the same remainder is asked for again.
        continue;  // a wake-up must not lose the block's first part
      }
      if (gathered > 0 && net::interrupt_requested()) {
        return gathered;  // the bytes arrived: the transmitter counted them
      }
      // Reached by a failure before the first byte, or by one that is neither a timeout nor an
      // interrupt; the count gathered so far is then not reported.
      return -1;
    }
    // Gives 0 when the peer closed between blocks, and a count from 1 to length - 1 when it closed
    // inside one.
    if (n == 0) {
      return gathered;
    }
    gathered += n;
  } while (gathered < length);
  return gathered;
}

std::int32_t counted_datagram_read(TestRecord* record, net::Socket s,
                                   char* buffer, std::int32_t length,
                                   net::Endpoint* sender,
                                   net::NetError* error) {
  std::int32_t n = net::receive_datagram(s, buffer, length, sender, error);
  ++record->totals.io_calls;
  note_wakeup(record, n, *error);
  return n;
}

// A whole train is one call: 3500 bytes with a segment_size of 1400 are datagrams of 1400, 1400
// and 700, yet io_calls grows by one.
std::int32_t counted_datagram_train_read(TestRecord* record, net::Socket s,
                                         char* buffer, std::int32_t length,
                                         net::Endpoint* sender,
                                         std::int32_t* segment_size,
                                         net::NetError* error) {
  std::int32_t n = net::receive_datagram_train(s, buffer, length, sender,
                                               segment_size, error);
  ++record->totals.io_calls;
  note_wakeup(record, n, *error);
  return n;
}

std::int32_t counted_write(TestRecord* record, net::Socket s,
                           const char* buffer, std::int32_t length,
                           net::NetError* error) {
  std::int32_t n = net::send_bytes(s, buffer, length, error);
  ++record->totals.io_calls;
  note_wakeup(record, n, *error);
  return n;
}

// Does without note_wakeup, as counted_file_write does: a failed send here shows in io_calls only.
std::int32_t counted_datagram_write(TestRecord* record, net::Socket s,
                                    const char* buffer, std::int32_t length,
                                    const net::Endpoint& to,
                                    net::NetError* error) {
  std::int32_t n = net::send_datagram(s, buffer, length, to, error);
  ++record->totals.io_calls;
  return n;
}

std::int32_t counted_file_write(TestRecord* record, net::Socket s,
                                net::File file, std::int32_t length,
                                net::NetError* error) {
  std::int32_t n = net::send_file_bytes(s, file, length, error);
  ++record->totals.io_calls;
  return n;
}

std::int32_t counted_discard_read(TestRecord* record, net::Socket s,
                                  std::int32_t length, net::NetError* error) {
  std::int32_t n = net::discard_bytes(s, length, error);
  ++record->totals.io_calls;
  note_wakeup(record, n, *error);
  return n;
}

std::int32_t counted_datagram_head_read(TestRecord* record, net::Socket s,
                                        char* head, std::int32_t head_length,
                                        std::int32_t length,
                                        net::Endpoint* sender,
                                        std::int32_t* segment_size,
                                        net::NetError* error) {
  std::int32_t n = net::receive_datagram_head(s, head, head_length, length,
                                              sender, segment_size, error);
  ++record->totals.io_calls;
  note_wakeup(record, n, *error);
  return n;
}

/*
 * Fills send buffers with repeated datagrams and hands out received ones singly from a coalesced
 * read. read_flow_segment first serves what is left of the caller's Train; once taken reaches
 * length it waits for a socket, reads again and refills the Train. The Train and the buffer's
 * contents must therefore be kept between calls, since one read may serve many of them. Each piece
 * goes through take_datagram, and judge_dropped decides whether a refused one that fits ends the
 * call.
 */
#include "transfer/udp_offload.h"

#include <cerrno>
#include <cstring>

#include "settings/plan.h"
#include "setup/transfer_buffer.h"  // gro_read_length, fill_pattern
#include "transfer/counted_io.h"
#include "transfer/zerocopy.h"

void fill_datagram_batch(char* buffer, std::int32_t buflen,
                         std::int32_t datagrams) {
  fill_pattern(buffer, buflen);
  // The first copy is already in place, so copying starts at 1; the offset is computed in 64 bits
  // because i * buflen may pass the 32-bit range.
  for (std::int32_t i = 1; i < datagrams; ++i) {
    std::memcpy(buffer + std::int64_t{ i } * buflen, buffer,
                static_cast<std::size_t>(buflen));
  }
}

// What a read of one datagram longer than the buffer gives. --gro exists
// only where the system coalesces UDP, which speaks errno.
static net::NetError too_long_error() {
  net::NetError error;
  error.code = net::code_message_too_long;
  error.system = EMSGSIZE;
  return error;
}

std::int32_t read_flow_segment(TestRecord* record, const RunSockets& sockets,
                               char* buffer, std::int32_t buflen, Train* train,
                               Flow* flow, std::int64_t wake_us,
                               net::NetError* error) {
  const TestPlan& plan = *record->plan;
  std::int64_t strays_since_us = 0;
  for (;;) {
    while (train->taken < train->length) {
      const std::int32_t left = train->length - train->taken;
      // The last piece may be shorter: 2500 bytes with segment 1000 give 1000, 1000 and 500.
      const std::int32_t n = left < train->segment ? left : train->segment;
      train->taken += n;
      if (n > buflen) {
        // One datagram too long for a read of buflen, as it would be read
        // alone.
        const net::NetError too_long = too_long_error();
        if (take_datagram(-1, too_long, train->sender, train->socket, flow,
                          record)) {
          *error = too_long;
          return -1;
        }
        continue;
      }
      const bool was_known = flow->known;
      if (take_datagram(n, *error, train->sender, train->socket, flow,
                        record)) {
        if (train->taken == n) {
          note_taken(train->length, flow);  // once a train: it came at once
        }
        return n;
      }
      const std::int32_t judged =
          judge_dropped(n, train->sender, train->socket, was_known, wake_us,
                        flow, &strays_since_us);
      if (judged != 0) {
        train->taken = train->length;  // the rest is the stranger's too
        return judged;
      }
    }
    net::Socket s = net::no_socket;
    std::int32_t waited = wait_flow_socket(sockets, *flow, wake_us, &s, error);
    if (waited < 0) {
      return waited;
    }
    net::Endpoint sender;
    std::int32_t segment = 0;
    const std::int32_t n =
        plan.skip_rx_copy
            ? counted_datagram_head_read(
                  record, s, buffer, received_head_length,
                  gro_read_length(buflen), &sender, &segment, error)
            : counted_datagram_train_read(record, s, buffer,
                                          gro_read_length(buflen), &sender,
                                          &segment, error);
    if (n < 0 && wake_us != 0 && net::receive_timed_out(*error)) {
      return flow_read_timed_out;
    }
    // A failed or empty read does not become a train: taken still equals length, so after a drop
    // the loop goes straight to the next read.
    if (n <= 0) {
      if (take_datagram(n, *error, sender, s, flow, record)) {
        return n;
      }
      continue;
    }
    train->length = n;
    // Without a usable segment size the read is one datagram; segment stays above 0, so taken
    // advances each time.
    train->segment = segment > 0 && segment < n ? segment : n;
    train->taken = 0;
    train->sender = sender;
    train->socket = s;
  }
}

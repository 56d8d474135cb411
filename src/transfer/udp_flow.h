// The UDP policy of the transfer: which datagrams belong to the measured
// flow, and how a send waits out a shortage of buffers.
#pragma once

#include <cstdint>

#include "measure/record.h"
#include "platform/platform.h"
#include "setup/socket.h"

// The UDP flow belongs to the sender of the first datagram taken, on the
// socket it came to; a stray sender can neither end nor skew the
// measurement.
struct Flow {
  bool known = false;
  net::Endpoint sender;
  net::Socket socket = net::no_socket;
  // The sender of the test before, whose late end markers found no flow.
  // A transmitter sends four after its first, so once that many came its
  // port may open a test again: a new socket can be given the same port.
  const net::Endpoint* shunned = nullptr;
  int late_markers_left = 4;
  // --control: the one sender that may found the flow; null for anyone.
  // The datagrams of anyone else it dropped.
  const net::Endpoint* expected = nullptr;
  std::uint64_t strangers = 0;
  // Under --serve: when the flow's last datagram came and the longest gap
  // between two of them, to tell a sender gone silent from a slow one.
  std::int64_t last_us = 0;
  std::int64_t longest_gap_us = 0;
  // The sender whose start marker came while the flow's had been silent
  // for longer than flow_silence_us: it founds the next test.
  bool displaced = false;
  net::Endpoint successor;
  net::Socket successor_socket = net::no_socket;
};

// Under --serve, a flow whose sender has been silent this long while
// another sends a start marker ends as an idle test does: max(1 s, 4 x the
// flow's own longest gap). A sender that paces its datagrams keeps its
// gaps steady, so only one that stopped outlasts four of them.
std::int64_t flow_silence_us(const Flow& flow);

// The flow's next datagram: bytes placed in buffer, or -1 with error.
// Until the flow is known it may come to either socket (each wait is for
// the next datagram on any of them); from then on only the flow's socket
// is read. A datagram from anyone else, and an empty one from anyone, is
// read and dropped, whatever its size. With a wake-up time (the sockets'
// receive timeout, set by the caller), flow_read_timed_out when nothing
// came in that time, or when only others' datagrams came for that long.
// Under --serve, flow_read_displaced when another sender's start marker
// came while the flow's sender had been silent too long (flow.displaced).
constexpr std::int32_t flow_read_timed_out = -2;
constexpr std::int32_t flow_read_displaced = -3;
std::int32_t read_flow_datagram(TestRecord* record, const RunSockets& sockets,
                                char* buffer, std::int32_t length, Flow* flow,
                                std::int64_t wake_us, net::NetError* error);

// In *s, the socket the flow's next datagram is read from: the flow's own
// once it is known; before, whichever of the receiver's sockets has one
// waiting. 0, or -1 with error when the wait failed, or
// flow_read_timed_out when a wake-up time was given and passed.
std::int32_t wait_flow_socket(const RunSockets& sockets, const Flow& flow,
                              std::int64_t wake_us, net::Socket* s,
                              net::NetError* error);

// Whether a datagram just read from sender on socket s (n bytes, or -1 and
// error) belongs to the flow, which the first one taken founds. An empty
// one is neither data nor a marker and no transmitter sends it, so it is
// dropped from anyone. One too long for the buffer is no flow's first
// (that is a marker), so before the flow is known, and from anyone else
// after, it is dropped like any stray; a failure of another kind is the
// flow's. No late end marker of the shunned sender founds the flow, and under
// --serve only a start marker does, or (rr_hello) the hello of a --rr
// transmitter, which the receiver then names: a datagram left from a
// flood, or one from anyone, opens no test. The flow's sender is the
// record's peer. One from outside --allow is dropped before all of that,
// and counted in the record.
bool take_datagram(std::int32_t n, const net::NetError& error,
                   const net::Endpoint& sender, net::Socket s, Flow* flow,
                   TestRecord* record, bool rr_hello = false);

// The flow's read just took n bytes (a datagram or a train's): under
// --serve the clock is read for it, to know the flow's gaps.
void note_taken(std::int32_t n, Flow* flow);

// A datagram of n bytes from sender on s was just dropped; was_known: the
// flow was known before it. Others' datagrams must not keep the flow's
// wake-up away, so once they have come for wake_us (from
// *strays_since_us, 0 at first) flow_read_timed_out: the caller then looks
// at the quiet, --idle and --max-time. Under --serve, flow_read_displaced
// when it is a start marker and the flow's sender has been silent for
// flow_silence_us. Otherwise 0: read on.
std::int32_t judge_dropped(std::int32_t n, const net::Endpoint& sender,
                           net::Socket s, bool was_known, std::int64_t wake_us,
                           Flow* flow, std::int64_t* strays_since_us);

// One datagram to to, the receiver; a buffer shortage is no fault of the run,
// so it is waited out 18 ms at a time, for about 5 s at most: then the
// shortage is the failure returned.
std::int32_t send_to_receiver(TestRecord* record, net::Socket s,
                              const net::Endpoint& to, const char* buffer,
                              std::int32_t length, net::NetError* error);

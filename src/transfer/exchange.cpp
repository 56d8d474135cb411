#include "transfer/exchange.h"

#include "measure/detail_figures.h"
#include "measure/figures_record.h"
#include "settings/plan.h"

constexpr int datagram_copies = 3;

bool flow_large_enough(double bytes) {
  return bytes >=
         static_cast<double>(datagram_copies * figures_record_counts_size);
}

// The record of the test, with a --seq receiver's counts and jitter. The
// jitter is at most seq_transit_step_most_us, so its nanoseconds fit; the
// bound is kept here all the same, where the double becomes a count.
ExchangedFigures figures_to_send(const TestRecord& record) {
  const TestPlan& plan = *record.plan;
  ExchangedFigures figures = figures_of(record.totals);
  if (plan.use_udp && plan.seq && !plan.sends) {
    const SeqFigures seq = seq_figures(record.totals.seq);
    figures.has_datagrams = true;
    figures.datagrams_received = seq.received;
    figures.datagrams_lost =
        seq.lost > 0 ? static_cast<std::uint64_t>(seq.lost) : 0;
    figures.datagrams_out_of_order = seq.out_of_order;
    figures.has_jitter = true;
    const double most_ns = static_cast<double>(seq_transit_step_most_us) * 1e3;
    const double jitter_ns = seq.jitter_ms * 1e6 + 0.5;
    figures.jitter_nanoseconds = static_cast<std::uint64_t>(
        jitter_ns >= 0 && jitter_ns <= most_ns ? jitter_ns : most_ns);
    figures.has_more_counts = true;
    figures.datagrams_duplicated = seq.duplicated;
    figures.datagrams_without_header = seq.without_header;
  }
  return figures;
}
constexpr std::int64_t datagram_copy_spacing_us = 5000;

void send_figures_on_stream(const TestRecord& record, net::Socket s,
                            std::int64_t bound_us) {
  unsigned char data[figures_record_counts_size];
  const std::size_t length = encode_figures(figures_to_send(record), data);
  net::NetError ignored;
  // A transmitter that left already cannot be told; the test stands.
  net::send_bytes(s, reinterpret_cast<const char*>(data),
                  static_cast<std::int32_t>(length), &ignored);
  net::shut_sending(s, &ignored);
  const std::int64_t deadline = net::monotonic_microseconds() + bound_us;
  char drained[256];
  for (;;) {
    const std::int64_t left = deadline - net::monotonic_microseconds();
    if (left <= 0 || net::wait_readable_for(&s, 1, left, &ignored) < 0 ||
        net::receive_bytes(s, drained, sizeof drained, &ignored) <= 0) {
      return;
    }
  }
}

void send_figures_datagram(const TestRecord& record, net::Socket s,
                           const net::Endpoint& to) {
  if (!flow_large_enough(record.totals.bytes_moved)) {
    return;  // a spoofed flow would have its answer reflect more bytes
  }
  unsigned char data[figures_record_counts_size];
  const std::size_t length = encode_figures(figures_to_send(record), data);
  net::NetError ignored;
  for (int i = 0; i < datagram_copies; ++i) {
    if (i != 0) {
      net::pause_microseconds(datagram_copy_spacing_us);
    }
    net::send_datagram(s, reinterpret_cast<const char*>(data),
                       static_cast<std::int32_t>(length), to, &ignored);
  }
}

// A record that is sound and that a receiver of this test could send. The
// span is read once the record is in.
static ReceiverAnswer answer_of(const unsigned char* data, std::size_t length,
                                const TestRecord& record,
                                ExchangedFigures* figures) {
  const TestPlan& plan = *record.plan;
  if (length == 0) {
    return ReceiverAnswer::nothing;
  }
  ExchangedFigures f;
  if (!decode_figures(data, length, &f)) {
    return ReceiverAnswer::unusable;
  }
  SentFigures sent;
  sent.udp = plan.use_udp;
  sent.bytes_sent = record.totals.bytes_moved;
  sent.datagrams_sent = record.totals.datagrams_sent;
  sent.span_us =
      net::monotonic_microseconds() - record.totals.exact_start.wall_us;
  if (!figures_possible(f, sent)) {
    return ReceiverAnswer::unusable;
  }
  *figures = f;
  return ReceiverAnswer::figures;
}

bool read_figures_on_stream(net::Socket s, std::int64_t bound_us,
                            TestRecord* record, net::NetError* error) {
  // One byte past the longest record: more than that is no record.
  unsigned char data[figures_record_most + 1];
  std::size_t got = 0;
  const std::int64_t deadline = net::monotonic_microseconds() + bound_us;
  for (;;) {
    const std::int32_t n = net::receive_bytes(
        s, reinterpret_cast<char*>(data + got),
        static_cast<std::int32_t>(sizeof data - got), error);
    if (n < 0 && got == 0) {
      return false;
    }
    if (n <= 0) {
      break;  // the end, or a reset once the receiver had answered
    }
    got += static_cast<std::size_t>(n);
    if (got == sizeof data) {
      break;
    }
    const std::int64_t left = deadline - net::monotonic_microseconds();
    net::NetError ignored;
    if (left <= 0 || net::wait_readable_for(&s, 1, left, &ignored) < 0) {
      break;  // what came is all there is to judge
    }
  }
  record->receiver_answer = answer_of(data, got, *record, &record->receiver);
  return true;
}

void read_figures_datagram(net::Socket s, const net::Endpoint& receiver,
                           std::int64_t bound_us, TestRecord* record) {
  unsigned char data[figures_record_most + 1];
  record->receiver_answer = ReceiverAnswer::nothing;
  const std::int64_t deadline = net::monotonic_microseconds() + bound_us;
  for (;;) {
    const std::int64_t left = deadline - net::monotonic_microseconds();
    net::NetError error;
    if (left <= 0 || net::wait_readable_for(&s, 1, left, &error) < 0) {
      return;
    }
    net::Endpoint sender;
    const std::int32_t n =
        net::receive_datagram(s, reinterpret_cast<char*>(data), sizeof data,
                              &sender, &error);
    const bool too_long = n < 0 && error.code == net::code_message_too_long;
    if ((n < 0 && !too_long) || !net::same_endpoint(sender, receiver)) {
      continue;  // a stray, or a failure the next datagram may not share
    }
    // A copy that is no record does not hide a sound one behind it.
    const ReceiverAnswer answer =
        too_long ? ReceiverAnswer::unusable
                 : answer_of(data, static_cast<std::size_t>(n), *record,
                             &record->receiver);
    if (answer == ReceiverAnswer::figures) {
      record->receiver_answer = answer;
      return;
    }
    record->receiver_answer = ReceiverAnswer::unusable;
  }
}

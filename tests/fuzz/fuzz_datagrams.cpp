// Datagram trains through what a --seq receiver and an --exchange
// transmitter make of bytes from the network: the sequence header, the
// receiver's counts and their figures and --detail line, and the record
// decoder with the check of the figures against the transmitter's test.
//
// An input is a train of chunks, each a length byte L, a byte of clock
// step, then L bytes (fewer at the input's end). Each chunk is one
// datagram read by the receiver, the clock stepped by the second byte
// cubed (so steps from 0 to 16 s come up), and also a record that came
// back to a transmitter. Every 8 datagrams the figures of the interval
// are taken, as --interval does. What must hold whatever came is checked
// here; a broken promise is a crash for the fuzzer to report.
#include <cstddef>
#include <cstdint>

#include "measure/detail_figures.h"
#include "measure/figures_record.h"
#include "measure/seq_count.h"
#include "report/detail.h"
#include "transfer/seq_header.h"

static void require(bool holds) {
  if (!holds) {
    __builtin_trap();
  }
}

// The invariants the report relies on, at any point of the train.
static void check_count(const SeqCount& count) {
  require(count.next_sequence <= seq_number_most);
  require(count.duplicated + count.untrusted <= count.received);
  require(count.out_of_order <= count.received);
  require(datagrams_lost(count) < seq_number_most);
  require(count.jitter_us >= 0 &&
          count.jitter_us <= static_cast<double>(seq_transit_step_most_us));
}

// The receiver's figures as the record carries them come back exactly,
// and the record is one a transmitter of the same train would believe.
static void check_record_of(const SeqFigures& f, std::int64_t span_us,
                            std::uint64_t datagrams) {
  ExchangedFigures out = ExchangedFigures();
  out.totals.wall_start = { 1, 0 };
  out.totals.wall_end = { 1, 0 };
  out.has_datagrams = true;
  out.datagrams_received = f.received;
  out.datagrams_lost = f.lost > 0 ? static_cast<std::uint64_t>(f.lost) : 0;
  out.datagrams_out_of_order = f.out_of_order;
  out.has_jitter = true;
  out.jitter_nanoseconds = static_cast<std::uint64_t>(f.jitter_ms * 1e6);
  out.has_more_counts = true;
  out.datagrams_duplicated = f.duplicated;
  out.datagrams_without_header = f.without_header;
  unsigned char record[figures_record_counts_size];
  const std::size_t length = encode_figures(out, record);
  ExchangedFigures in;
  require(decode_figures(record, length, &in));
  require(in.datagrams_received == out.datagrams_received &&
          in.datagrams_lost == out.datagrams_lost &&
          in.datagrams_duplicated == out.datagrams_duplicated &&
          in.datagrams_without_header == out.datagrams_without_header &&
          in.jitter_nanoseconds == out.jitter_nanoseconds);
  SentFigures sent;
  sent.udp = true;
  sent.datagrams_sent = datagrams;
  sent.span_us = span_us;
  // Every datagram of the train had a header, and none was untrusted: a
  // transmitter that sent the train would take its receiver's record.
  if (f.without_header == 0 && f.untrusted == 0 && f.expected <= datagrams) {
    require(figures_possible(in, sent));
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  SeqCount* count = new SeqCount();
  SeqFigures before;
  std::int64_t arrival_us = 0;
  std::uint64_t datagrams = 0;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t wanted = data[at];
    const std::int64_t step = data[at + 1];
    at += 2;
    const std::size_t length = wanted < size - at ? wanted : size - at;
    const unsigned char* datagram = data + at;
    at += length;
    arrival_us += step * step * step;

    if (take_seq_datagram(count, reinterpret_cast<const char*>(datagram),
                          static_cast<std::int32_t>(length), arrival_us)) {
      ++datagrams;
    }
    check_count(*count);
    if (datagrams % 8 == 0) {
      const SeqFigures now = seq_figures(*count);
      const SeqFigures interval = seq_figures_since(now, before);
      require(loss_percent(interval) == loss_percent(interval));  // not NaN
      format_seq_detail(interval);
      before = now;
    }

    ExchangedFigures figures;
    if (decode_figures(datagram, length, &figures)) {
      SentFigures sent;
      sent.udp = (step & 1) != 0;
      sent.bytes_sent = static_cast<double>(at);
      sent.datagrams_sent = datagrams;
      sent.span_us = arrival_us;
      figures_possible(figures, sent);
    }
  }
  const SeqFigures run = seq_figures(*count);
  require(run.lost >= 0);
  format_seq_detail(run);
  check_record_of(run, arrival_us, datagrams);
  delete count;
  return 0;
}

#include "report/json.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "measure/detail_figures.h"
#include "report/detail.h"
#include "report/output.h"
#include "report/report.h"
#include "report/round_trips.h"
#include "settings/plan.h"
#include "settings/settings.h"

// The length of the UTF-8 sequence at p, or 0 when it is none: a host name
// or a system's text may carry any bytes, and the document must stay valid.
static int utf8_length(const unsigned char* p) {
  int length = 0;
  if (p[0] >= 0xc2 && p[0] <= 0xdf) {
    length = 2;
  } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
    length = 3;
  } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
    length = 4;
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    if ((p[i] & 0xc0) != 0x80) {
      return 0;
    }
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  if ((p[0] == 0xe0 && p[1] < 0xa0) || (p[0] == 0xed && p[1] >= 0xa0) ||
      (p[0] == 0xf0 && p[1] < 0x90) || (p[0] == 0xf4 && p[1] >= 0x90)) {
    return 0;
  }
  return length;
}

static void put_string(const char* text) {
  if (text == nullptr) {
    std::fputs("null", stdout);
    return;
  }
  std::putchar('"');
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != '\0') {
    if (*p == '"' || *p == '\\') {
      std::printf("\\%c", *p);
      ++p;
    } else if (*p < 0x20 || *p == 0x7f) {
      std::printf("\\u%04x", *p);
      ++p;
    } else if (*p < 0x80) {
      std::putchar(*p);
      ++p;
    } else if (int n = utf8_length(p)) {
      std::fwrite(p, 1, static_cast<std::size_t>(n), stdout);
      p += n;
    } else {
      std::fputs("\\ufffd", stdout);  // a byte that is no UTF-8
      ++p;
    }
  }
  std::putchar('"');
}

// A figure, or null where it has no finite value (a rate over no time).
static void put_number(double value, const char* format) {
  if (!std::isfinite(value)) {
    std::fputs("null", stdout);
    return;
  }
  std::printf(format, value);
}

// A size, or null where it is unknown.
static void put_size(bool known, int bytes) {
  if (!known) {
    std::fputs("null", stdout);
    return;
  }
  std::printf("%d", bytes);
}

static void put_key(const char* key, bool first = false) {
  std::printf("%s\"%s\": ", first ? "" : ", ", key);
}

static void put_bool(const char* key, bool value) {
  put_key(key);
  std::fputs(value ? "true" : "false", stdout);
}

static void put_endpoint(const char* key, bool known,
                         const net::Endpoint& endpoint) {
  put_key(key);
  if (!known) {
    std::fputs("null", stdout);
    return;
  }
  char text[net::address_text_size];
  net::address_text(endpoint, text);
  std::fputs("{", stdout);
  put_key("address", true);
  put_string(text);
  put_key("port");
  std::printf("%u", static_cast<unsigned>(endpoint.port));
  std::fputs("}", stdout);
}

static void put_settings(const TestRecord& record) {
  const TestPlan& plan = *record.plan;
  put_key("settings");
  std::fputs("{", stdout);
  put_key("protocol", true);
  put_string(plan.use_udp ? "udp" : "tcp");
  put_key("host");
  put_string(plan.host);
  put_key("address");
  if (record.address_known) {
    char text[net::address_text_size];
    net::address_text(record.address_reached, text);
    put_string(text);
  } else {
    std::fputs("null", stdout);
  }
  put_key("port");
  std::printf("%u", static_cast<unsigned>(plan.port));
  put_key("buflen");
  std::printf("%d", plan.buflen);
  put_key("nbuf");
  // --time alone runs on whatever -n's default says.
  if (plan.run_seconds > 0 && !plan.nbuf_given) {
    std::fputs("null", stdout);
  } else {
    std::printf("%d", plan.nbuf);
  }
  put_key("sockbufsize");
  std::printf("%d", plan.sockbufsize);
  // What the system made of it: granted to compare with the size asked,
  // reported as the system reads it back (Linux: twice granted).
  put_key("sockbufsize_granted");
  put_size(record.buffer_size_known, record.buffer_size.granted);
  put_key("sockbufsize_reported");
  put_size(record.buffer_size_known, record.buffer_size.reported);
  put_key("align_modulus");
  std::printf("%d", plan.align_modulus);
  put_key("align_offset");
  std::printf("%d", plan.align_offset);
  put_key("rate_format");
  const char unit[2] = { settings.rate_format, '\0' };
  put_string(unit);
  put_key("time_seconds");
  put_number(plan.run_seconds > 0 ? plan.run_seconds : NAN, "%.6f");
  put_key("interval_seconds");
  put_number(plan.interval_seconds > 0 ? plan.interval_seconds : NAN, "%.6f");
  put_key("omit_seconds");
  put_number(plan.omit_seconds > 0 ? plan.omit_seconds : NAN, "%.6f");
  put_key("connect_timeout_seconds");
  put_number(
      plan.connect_timeout_seconds > 0 ? plan.connect_timeout_seconds : NAN,
      "%.6f");
  put_key("rate_bits");
  put_number(plan.rate_bits > 0 ? static_cast<double>(plan.rate_bits) : NAN,
             "%.0f");
  put_bool("move_data", plan.move_data);
  put_bool("verbose", settings.verbose);
  put_bool("socket_debug", plan.socket_debug);
  put_bool("nodelay", plan.nodelay);
  put_bool("full_blocks", plan.full_blocks);
  put_bool("touch_data", plan.touch_data);
  put_bool("gso", plan.gso);
  put_bool("gro", plan.gro);
  put_bool("seq", plan.seq);
  put_bool("detail", plan.detail);
  put_bool("zerocopy", plan.zerocopy);
  put_bool("skip_rx_copy", plan.skip_rx_copy);
  put_bool("reverse", plan.reverse);
  put_bool("rr", plan.rr);  // --rr, and its lengths and bounds (else null)
  put_key("response");
  put_size(plan.rr, plan.response_length);
  put_key("burst");
  put_size(plan.rr, plan.burst);
  put_key("rr_timeout");
  put_number(plan.rr ? plan.rr_timeout_seconds : NAN, "%.6f");
  put_key("load");  // --load's bulk streams beside the round trips (else null)
  put_size(plan.rr && plan.load > 0, plan.load);
  put_key("parallel");  // the streams of the test, 1 without --parallel
  std::printf("%d", plan.streams == 0 ? 1 : plan.streams);
  put_key("bind");
  put_string(plan.bind_host);
  put_key("cport");
  put_size(plan.cport > 0, plan.cport);
  put_key("family");
  put_string(plan.family == net::family_ipv4   ? "ipv4"
             : plan.family == net::family_ipv6 ? "ipv6"
                                               : nullptr);
  // The knobs as the system read them back on the data socket: the
  // congestion control and segment size in use, and the mark in effect
  // (--tos, --dscp); asked for but unread, or not asked for, null.
  put_key("congestion");
  put_string(record.congestion[0] != '\0' ? record.congestion : nullptr);
  put_key("mss_requested");
  put_size(plan.mss > 0, plan.mss);
  put_key("mss");
  put_size(record.mss >= 0, record.mss);
  put_key("tos_requested");
  put_size(plan.tos >= 0, plan.tos);
  put_key("tos");
  put_size(record.tos >= 0, record.tos);
  std::fputs("}", stdout);
}

static void put_count(const char* key, std::uint64_t count) {
  put_key(key);
  std::printf("%llu", static_cast<unsigned long long>(count));
}

// A TCP figure, null where the system gives none; scale turns
// microseconds into seconds.
static void put_path_figure(const char* key, std::int64_t value,
                            double scale) {
  put_key(key);
  if (value == net::path_figure_absent) {
    std::fputs("null", stdout);
  } else if (scale == 1) {
    std::printf("%lld", static_cast<long long>(value));
  } else {
    std::printf("%.6f", static_cast<double>(value) * scale);
  }
}

// The keys of --seq (the receiver's counts, the transmitter's datagrams
// sent, each null on the other side) and of a TCP transmitter's figures,
// each null where the run has none.
static void put_detail(const TestPlan& plan, const DetailFigures& d) {
  put_key("datagrams");
  if (!(plan.use_udp && plan.seq)) {
    std::fputs("null", stdout);
  } else if (plan.sends) {
    std::fputs("{", stdout);
    put_key("sent", true);
    std::printf("%llu", static_cast<unsigned long long>(d.datagrams_sent));
    std::fputs(", \"expected\": null, \"received\": null, \"lost\": null, "
               "\"lost_percent\": null, \"out_of_order\": null, "
               "\"duplicated\": null, \"without_header\": null, "
               "\"jitter_seconds\": null}",
               stdout);
  } else {
    std::fputs("{", stdout);
    put_key("sent", true);
    std::fputs("null", stdout);
    put_count("expected", d.seq.expected);
    put_count("received", d.seq.received);
    put_key("lost");
    std::printf("%lld", static_cast<long long>(d.seq.lost));
    put_key("lost_percent");
    put_number(loss_percent(d.seq), "%.6f");
    put_count("out_of_order", d.seq.out_of_order);
    put_count("duplicated", d.seq.duplicated);
    put_count("without_header", d.seq.without_header);
    put_key("jitter_seconds");
    put_number(d.seq.jitter_ms / 1000, "%.9f");
    std::fputs("}", stdout);
  }
  put_key("tcp");
  if (plan.use_udp || !plan.sends) {
    std::fputs("null", stdout);
    return;
  }
  std::fputs("{", stdout);
  put_key("retransmits", true);
  if (d.retransmits == net::path_figure_absent) {
    std::fputs("null", stdout);
  } else {
    std::printf("%lld", static_cast<long long>(d.retransmits));
  }
  put_path_figure("rtt_seconds", d.path.rtt_us, 1e-6);
  put_path_figure("rtt_var_seconds", d.path.rtt_var_us, 1e-6);
  put_path_figure("cwnd_bytes", d.path.cwnd_bytes, 1);
  std::fputs("}", stdout);
}

// Every time to the microsecond and without the text report's floors: a
// rate over no time is null, never a figure the floor made up. A test that
// measured nothing has no figures at all, not zeros that look measured.
static void put_figures(const TestRecord& record) {
  const TestPlan& plan = *record.plan;
  put_key("report");
  if (!record.measured) {
    std::fputs("null", stdout);
    return;
  }
  const RunTotals& t = record.totals;
  const ExactSeconds exact = exact_seconds(t);
  const double real = exact.real;
  const double cpu = exact.user + exact.system;
  const double calls = static_cast<double>(t.io_calls);
  std::fputs("{", stdout);
  put_key("bytes", true);
  put_number(t.bytes_moved, "%.0f");
  put_key("real_seconds");
  put_number(real, "%.6f");
  put_key("bytes_per_second");
  put_number(t.bytes_moved / real, "%.3f");
  put_key("bits_per_second");
  put_number(t.bytes_moved * 8 / real, "%.3f");
  put_key("cpu_seconds");
  put_number(cpu, "%.6f");
  put_key("bytes_per_cpu_second");
  put_number(t.bytes_moved / cpu, "%.3f");
  put_key("bits_per_cpu_second");
  put_number(t.bytes_moved * 8 / cpu, "%.3f");
  put_key("user_seconds");
  put_number(exact.user, "%.6f");
  put_key("system_seconds");
  put_number(exact.system, "%.6f");
  put_key("cpu_percent");
  put_number(cpu * 100 / real, "%.3f");
  put_key("io_calls");
  std::printf("%llu", static_cast<unsigned long long>(t.io_calls));
  put_key("wakeups");  // of io_calls: the ones that ended with a timeout
  std::printf("%llu", static_cast<unsigned long long>(t.wakeups));
  put_key("msec_per_call");
  put_number(real * 1000 / calls, "%.6f");
  put_key("calls_per_second");
  put_number(calls / real, "%.3f");
  put_key("usage");
  put_string(format_usage_summary(t).text);
  put_detail(plan, detail_figures(t));
  put_bool("partial", record.cut_short);
  if (plan.rr) {
    put_key("round_trips");
    std::fputs(round_trips_json(record.round_trips.view(), real).c_str(), stdout);
  }
  if (plan.rr && plan.load > 0 && plan.sends) {
    double idle = 0;
    double loaded = 0;
    load_phase_seconds(real, plan.run_seconds, &idle, &loaded);
    put_key("round_trips_idle");
    std::fputs(round_trips_json(record.round_trips_idle.view(), idle).c_str(), stdout);
    put_key("round_trips_loaded");
    std::fputs(round_trips_json(record.round_trips_loaded.view(), loaded).c_str(),
               stdout);
  }
  std::fputs("}", stdout);
}

// The receiver's figures as its record sent them: its readings to the
// millisecond, so the same figures as its own text report.
static void put_exchanged_figures(const RunTotals& t) {
  const double real = real_seconds(t);
  const double cpu = cpu_seconds(t);
  const double calls = static_cast<double>(t.io_calls);
  put_key("report", true);
  std::fputs("{", stdout);
  put_key("bytes", true);
  put_number(t.bytes_moved, "%.0f");
  put_key("real_seconds");
  put_number(real, "%.6f");
  put_key("bytes_per_second");
  put_number(t.bytes_moved / real, "%.3f");
  put_key("bits_per_second");
  put_number(t.bytes_moved * 8 / real, "%.3f");
  put_key("cpu_seconds");
  put_number(cpu, "%.6f");
  put_key("user_seconds");
  put_number(user_seconds(t), "%.6f");
  put_key("system_seconds");
  put_number(system_seconds(t), "%.6f");
  put_key("io_calls");
  std::printf("%llu", static_cast<unsigned long long>(t.io_calls));
  put_key("calls_per_second");
  put_number(calls / real, "%.3f");
  put_key("usage");
  put_string(format_usage_summary(t).text);
  std::fputs("}", stdout);
}

// --exchange, on the transmitter: the receiver's figures as its own
// document gives them, or null when none usable came.
static void put_receiver(const TestRecord& record) {
  // Under --control the other side of a stream this side received is its
  // sender.
  put_key(record.plan->sends ? "receiver" : "sender");
  if (record.receiver_answer != ReceiverAnswer::figures) {
    std::fputs("null", stdout);
    return;
  }
  const ExchangedFigures& f = record.receiver;
  std::fputs("{", stdout);
  put_exchanged_figures(f.totals);
  put_key("real_microseconds");
  std::printf("%lld", static_cast<long long>(f.real_microseconds));
  put_key("datagrams");
  if (f.has_datagrams) {
    std::fputs("{", stdout);
    put_key("received", true);
    std::printf("%llu", static_cast<unsigned long long>(f.datagrams_received));
    put_key("lost");
    std::printf("%llu", static_cast<unsigned long long>(f.datagrams_lost));
    put_key("out_of_order");
    std::printf("%llu",
                static_cast<unsigned long long>(f.datagrams_out_of_order));
    if (f.has_more_counts) {
      put_count("duplicated", f.datagrams_duplicated);
      put_count("without_header", f.datagrams_without_header);
    } else {
      std::fputs(", \"duplicated\": null, \"without_header\": null", stdout);
    }
    std::fputs("}", stdout);
  } else {
    std::fputs("null", stdout);
  }
  put_key("jitter_seconds");
  put_number(f.has_jitter ? static_cast<double>(f.jitter_nanoseconds) / 1e9
                          : NAN,
             "%.9f");
  std::fputs("}", stdout);
}

static void put_intervals(const TestRecord& record) {
  const TestPlan& plan = *record.plan;
  put_key("intervals");
  if (!(plan.interval_seconds > 0) || !record.measured) {
    std::fputs("null", stdout);
    return;
  }
  std::fputs("[", stdout);
  bool first = true;
  for (const IntervalFigures& i : record.intervals) {
    std::fputs(first ? "{" : ", {", stdout);
    first = false;
    put_key("start", true);
    put_number(i.start_seconds, "%.6f");
    put_key("end");
    put_number(i.end_seconds, "%.6f");
    put_key("bytes");
    put_number(i.bytes, "%.0f");
    const double seconds = i.end_seconds - i.start_seconds;
    put_key("bytes_per_second");
    put_number(i.bytes / seconds, "%.3f");
    put_key("bits_per_second");
    put_number(i.bytes * 8 / seconds, "%.3f");
    put_detail(plan, i.detail);
    if (plan.rr) {
      std::unique_ptr<RoundTrips> trips(new RoundTrips());  // 30 KiB
      expand_round_trips(i.round_trips, trips.get());
      put_key("round_trips");
      std::fputs(round_trip_interval_json(*trips, seconds).c_str(), stdout);
    }
    std::fputs("}", stdout);
  }
  std::fputs("]", stdout);
}

static void put_failure(const Failure& failure) {
  const char* label = failure.label;
  const net::NetError& error = failure.error;
  const char* why = failure.why;
  put_key("error");
  if (label == nullptr) {
    std::fputs("null", stdout);
    return;
  }
  std::fputs("{", stdout);
  put_key("label", true);
  put_string(label);
  put_key("code");
  if (error.code != 0) {
    std::printf("%d", error.code);
  } else {
    std::fputs("null", stdout);
  }
  put_key("system_code");
  std::printf("%d", error.system);
  put_key("system_name");
  put_string(net::error_name(error));
  put_key("text");
  put_string(why != nullptr ? why : net::error_text(error).text);
  std::fputs("}", stdout);
}

// The layout's own number: it grows when a key changes meaning or goes, not
// when one is added.
constexpr int document_format = 2;

static void put_error(const RunEnd& end) {
  if (end.usage) {
    put_key("error");
    std::fputs("{", stdout);
    put_key("label", true);
    put_string("usage");
    put_key("code");
    std::fputs("null", stdout);
    put_key("system_code");
    std::fputs("null", stdout);
    put_key("system_name");
    std::fputs("null", stdout);
    put_key("text");
    put_string(end.usage_text);
    std::fputs("}", stdout);
    return;
  }
  put_failure(end.failure);
}

static void put_streams(const std::vector<StreamEnd>& streams) {
  put_key("streams");
  std::fputs("[", stdout);
  bool first = true;
  for (const StreamEnd& s : streams) {
    std::fputs(first ? "{" : ", {", stdout);
    first = false;
    put_key("stream", true);
    std::printf("%d", s.record->stream);
    put_endpoint("peer", s.record->peer_known, s.record->peer);
    put_figures(*s.record);
    if (s.record->plan->controlled) {
      put_key("direction");
      put_string(s.record->plan->sends == s.record->plan->connects
                     ? "forward"
                     : "reverse");
      if (s.record->plan->connects) {
        put_receiver(*s.record);
      }
    }
    put_intervals(*s.record);
    put_failure(s.failure);
    std::fputs("}", stdout);
  }
  std::fputs("]", stdout);
}

static void put_document(const TestRecord& record, const RunEnd& end,
                         const std::vector<StreamEnd>* streams) {
  const TestPlan& plan = *record.plan;
  // Written in many pieces, so under one hold: no other line comes into it.
  OutputHeld hold;
  std::fputs("{", stdout);
  put_key("format", true);
  std::printf("%d", document_format);
  put_key("version");
  put_string(WREX_VERSION);
  put_key("title");  // --title, null without it
  put_string(end.usage ? nullptr : settings.title);
  put_key("role");
  if (end.usage) {
    // Nothing the command line said is in force.
    std::fputs("null", stdout);
    put_key("settings");
    std::fputs("null", stdout);
  } else {
    put_string(plan.connects ? "transmitter" : "receiver");  // as typed
    put_settings(record);
  }
  put_endpoint("peer", record.peer_known, record.peer);
  put_figures(record);
  if ((plan.exchange && plan.sends) || (plan.controlled && plan.connects)) {
    put_receiver(record);
  }
  put_intervals(record);
  if (streams != nullptr) {
    put_streams(*streams);
  }
  put_bool("interrupted", end.interrupted);
  put_error(end);
  put_key("exit_status");
  std::printf("%d", end.exit_status);
  if (end.test_number != 0) {
    put_key("test");
    std::printf("%d", end.test_number);
  }
  std::fputs("}\n", stdout);
}

void print_json_report(const TestRecord& record, const RunEnd& end) {
  put_document(record, end, nullptr);
}

void print_json_streams_report(const TestRecord& sum,
                               const std::vector<StreamEnd>& streams,
                               const RunEnd& end) {
  put_document(sum, end, &streams);
}

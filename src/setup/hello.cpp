/*
 * Tells a sender that its receiver is present before data moves, and makes a UDP receiver show
 * that it can be reached at the address it writes from. Over TCP one side sends four fixed bytes
 * and the other matches them as they arrive. Over UDP greet_datagram_senders and shake_hands are
 * the two ends of one exchange: hello, cookie reply, echo, first data, with the hello or echo
 * repeated because datagrams can be lost. The rr functions only pack and parse 20-byte messages;
 * sending them in order is up to the caller.
 */
#include "setup/hello.h"

#include <cstring>
#include <vector>

#include "report/messages.h"
#include "settings/allow.h"
#include "settings/plan.h"
#include "settings/settings.h"

const char hello_bytes[hello_length] = { 'w', 'r', 'x', '\n' };

// The eight bytes not listed are zero, and is_hello and shake_hands compare all twelve, so a
// datagram with the right tag but other bytes after it is no hello.
static const char datagram_hello[datagram_hello_length] = { 'w', 'r', 'x',
                                                            '2' };
static const char cookie_tag[4] = { 'w', 'r', 'x', 'c' };
static const char echo_tag[4] = { 'w', 'r', 'x', 'e' };
// 12 - 8 = 4 bytes of tag; the cookie starts right after it in replies and echoes.
constexpr std::int32_t tag_length = datagram_hello_length - cookie_length;

constexpr std::int64_t stream_hello_wait_us = 5000000;
constexpr std::int64_t datagram_hello_spacing_us = 1000000;
// The UDP handshake fails after this long without a step forward: five
// hellos a second apart.
constexpr std::int64_t datagram_greeting_bound_us =
    5 * datagram_hello_spacing_us;
// The listener keeps the cookies of this many senders of a hello; a flood
// of hellos from others can push an honest one out, and its next hello
// gets a cookie again.
constexpr int kept_cookies = 16;

static const char no_sender[] =
    "nothing came from the sender: give --reverse on both sides";
static const char no_hello[] =
    "no hello from the receiver: give --reverse on both sides";
static const char both_send[] =
    "the other side sends too: give --reverse on both sides";

bool is_hello(const char* data, std::int32_t n) {
  // The length must match exactly, which also keeps memcmp inside the n bytes: a longer payload
  // that merely starts with these bytes is not a hello.
  return (n == hello_length &&
          std::memcmp(data, hello_bytes, hello_length) == 0) ||
         (n == datagram_hello_length &&
          std::memcmp(data, datagram_hello, datagram_hello_length) == 0);
}

static bool is_tagged(const char* data, std::int32_t n, const char* tag) {
  return n == datagram_hello_length && std::memcmp(data, tag, tag_length) == 0;
}

bool is_cookie_reply(const char* data, std::int32_t n) {
  return is_tagged(data, n, cookie_tag);
}

Failure greet_sender(const TestPlan& plan, net::Socket s,
                     const net::Endpoint& to) {
  if (plan.use_udp) {
    int failed = 0;
    return !plan.one_of_several ? greet_datagram_senders(&s, &to, 1, &failed)
                                : Failure();
  }
  net::NetError error;
  if (net::send_bytes(s, hello_bytes, hello_length, &error) != hello_length) {
    return failure_of("hello", error);
  }
  return !plan.one_of_several ? await_first_data(s) : Failure();
}

Failure await_first_data(net::Socket s) {
  net::NetError error;
  const int ready = net::wait_readable_for(&s, 1, stream_hello_wait_us, &error);
  if (ready == net::wait_timed_out) {
    return failure_because("reverse", no_sender);
  }
  return ready < 0 ? failure_of("hello", error) : Failure();
}

// One stream of the connector's handshake.
struct Greeting {
  bool answered = false;   // the cookie came and the echo went
  bool data_came = false;  // the sender's first datagram waits to be read
  // Filled when answered is set; until then the fixed hello is sent in its place.
  char echo[datagram_hello_length];
  // Zero counts as already due, so the first hello leaves in the first pass of the loop.
  std::int64_t next_send_us = 0;
};

// The datagram waiting on s, from the stream's sender: a cookie reply
// (read, and its echo made) or, once answered, the first data (left
// there). Anything else is read and dropped.
static bool take_greeting_datagram(net::Socket s, const net::Endpoint& to,
                                   Greeting* g, net::NetError* error) {
  char got[datagram_hello_length];
  net::Endpoint sender;
  // Peeking leaves the datagram queued, so that first data can stay for the transfer; whatever is
  // not data has to be read off below, or the next wait would return at once for the same
  // datagram.
  const std::int32_t n = net::peek_datagram(s, got, sizeof got, &sender, error);
  if (n < 0 && error->code == net::code_connection_reset) {
    return true;  // Windows: a hello that found no port bound yet
  }
  // Data longer than the 12-byte buffer can be reported as too long. That is still an arrival, so
  // it goes on to the sender test instead of failing the handshake.
  if (n < 0 && error->code != net::code_message_too_long) {
    return false;
  }
  // The port tells the sender's socket; its address may differ from the
  // one the hello went to (a host of several answers from its own).
  const bool from_sender = sender.family == to.family && sender.port == to.port;
  // got is looked at only when n is not negative. A repeated cookie reply comes through here again
  // and simply makes the echo due once more.
  if (from_sender && n >= 0 && is_cookie_reply(got, n)) {
    std::memcpy(g->echo, echo_tag, tag_length);
    std::memcpy(g->echo + tag_length, got + tag_length, cookie_length);
    g->answered = true;
    g->next_send_us = 0;  // the echo goes at once
  } else if (from_sender && g->answered) {
    // Once answered, whatever else the sender's port delivers is taken as data. Before that it
    // falls through and is dropped, since no echo has gone out yet.
    g->data_came = true;
    return true;
  }
  char dropped[datagram_hello_length];
  net::Endpoint ignored;
  return net::receive_datagram(s, dropped, sizeof dropped, &ignored, error) >=
             0 ||
         error->code == net::code_message_too_long;
}

Failure greet_datagram_senders(const net::Socket* sockets,
                               const net::Endpoint* to, int count,
                               int* failed) {
  std::vector<Greeting> greetings(static_cast<std::size_t>(count));
  std::vector<net::Socket> waiting;
  std::vector<int> which;
  // One limit is shared by all streams: progress on one of them gives the others more time as
  // well.
  std::int64_t give_up_us =
      net::monotonic_microseconds() + datagram_greeting_bound_us;
  net::NetError error;
  for (;;) {
    const std::int64_t now = net::monotonic_microseconds();
    std::int64_t next_us = give_up_us;
    // Both lists are rebuilt in each pass and run in parallel: which[k] is the stream whose socket
    // is waiting[k]. With stream 0 finished out of three, which is {1, 2}, and a ready index of 0
    // means stream 1.
    waiting.clear();
    which.clear();
    for (int i = 0; i < count; ++i) {
      Greeting& g = greetings[static_cast<std::size_t>(i)];
      if (g.data_came) {
        continue;
      }
      if (g.next_send_us <= now) {
        const char* what = g.answered ? g.echo : datagram_hello;
        if (net::send_datagram(sockets[i], what, datagram_hello_length, to[i],
                               &error) != datagram_hello_length) {
          return failure_of("hello", error);
        }
        g.next_send_us = now + datagram_hello_spacing_us;
      }
      if (g.next_send_us < next_us) {
        next_us = g.next_send_us;
      }
      waiting.push_back(sockets[i]);
      which.push_back(i);
    }
    if (waiting.empty()) {
      return Failure();
    }
    *failed = which[0];
    if (now >= give_up_us) {
      return failure_because("reverse", no_sender);
    }
    // Sleeps until the nearest resend or the give-up time, whichever is sooner: with streams due
    // in 300 ms and 700 ms the wait is 300 ms. The floor of 1 keeps the bound from being zero or
    // negative.
    const int ready =
        net::wait_readable_for(waiting.data(), static_cast<int>(waiting.size()),
                               next_us > now ? next_us - now : 1, &error);
    if (ready == net::wait_timed_out) {
      // Not a failure in itself: the next pass resends what is due and checks the give-up time.
      continue;
    }
    if (ready < 0) {
      return failure_of("hello", error);
    }
    const int i = which[static_cast<std::size_t>(ready)];
    Greeting& g = greetings[static_cast<std::size_t>(i)];
    const bool was_answered = g.answered;
    if (!take_greeting_datagram(sockets[i], to[i], &g, &error)) {
      *failed = i;
      return failure_of("hello", error);
    }
    // Only a first cookie or first data moves the limit. Strays and repeated cookie replies do
    // not, so they cannot keep a stalled handshake alive.
    if (g.answered != was_answered || g.data_came) {
      give_up_us = net::monotonic_microseconds() + datagram_greeting_bound_us;
    }
  }
}

Failure await_stream_hello(net::Socket s) {
  char got[hello_length];
  std::int32_t have = 0;
  // The deadline is fixed once for the whole hello, so bytes that trickle in one at a time do not
  // extend it.
  const std::int64_t deadline_us =
      net::monotonic_microseconds() + stream_hello_wait_us;
  net::NetError error;
  while (have < hello_length) {
    const std::int64_t left_us = deadline_us - net::monotonic_microseconds();
    const int ready = left_us > 0
                          ? net::wait_readable_for(&s, 1, left_us, &error)
                          : net::wait_timed_out;
    if (ready == net::wait_timed_out) {
      return failure_because("reverse", no_hello);
    }
    if (ready < 0) {
      return failure_of("hello", error);
    }
    // Asks for no more than the hello still lacks, so bytes that follow it stay in the stream.
    const std::int32_t n =
        net::receive_bytes(s, got + have, hello_length - have, &error);
    if (n < 0) {
      return failure_of("hello", error);
    }
    if (n == 0) {
      return failure_because("reverse", no_hello);
    }
    // Each piece is compared at its own offset: after "wr" has come, have is 2 and the next bytes
    // are held against "x\n". A wrong byte therefore fails at once, without waiting for all four.
    if (std::memcmp(got + have, hello_bytes + have,
                    static_cast<std::size_t>(n)) != 0) {
      return failure_because("reverse", both_send);
    }
    have += n;
  }
  return Failure();
}

// The cookies the listener gave out: one per sender of a hello, so an
// echo counts only from the address and port the cookie went to.
struct Cookie {
  bool used = false;
  net::Endpoint sender;
  // The whole reply, tag included, so that a repeated hello is answered with the same bytes.
  char reply[datagram_hello_length];
};

struct CookieJar {
  Cookie cookies[kept_cookies];
  int next = 0;  // the slot the next new sender takes, oldest first
};

// The reply for sender: its cookie, or a new one in the oldest slot.
static const Cookie* cookie_for(CookieJar* jar, const net::Endpoint& sender,
                                net::NetError* error) {
  // Looking for the sender first keeps its cookie stable, so an echo of an earlier reply still
  // counts after a resent hello, and one address and port takes up one slot at most.
  for (const Cookie& c : jar->cookies) {
    if (c.used && net::same_endpoint(c.sender, sender)) {
      return &c;
    }
  }
  Cookie& c = jar->cookies[jar->next];
  // Drawn before the slot is touched, so a failure leaves the old sender's cookie whole.
  unsigned char random[cookie_length];
  if (!net::random_bytes(random, cookie_length, error)) {
    return nullptr;
  }
  c.used = true;
  c.sender = sender;
  std::memcpy(c.reply, cookie_tag, tag_length);
  std::memcpy(c.reply + tag_length, random, cookie_length);
  // Wraps from slot 15 to 0, which makes the slot overwritten next the one filled longest ago.
  jar->next = (jar->next + 1) % kept_cookies;
  return &c;
}

static bool echoes_its_cookie(const CookieJar& jar, const char* got,
                              const net::Endpoint& sender) {
  // The caller has already checked the length and tag with is_tagged, so the eight cookie bytes
  // are there to compare.
  for (const Cookie& c : jar.cookies) {
    if (c.used && net::same_endpoint(c.sender, sender) &&
        std::memcmp(got + tag_length, c.reply + tag_length, cookie_length) ==
            0) {
      return true;
    }
  }
  return false;
}

static bool same_address(const net::Endpoint& a, const net::Endpoint& b) {
  // Giving the copy a's port makes the comparison turn on everything but the port.
  net::Endpoint b_on_a_port = b;
  b_on_a_port.port = a.port;
  return net::same_endpoint(a, b_on_a_port);
}

// What the listener's wait got: the answered hello's socket index, or a
// failure; the strays it dropped are counted in a line either way.
static Failure shake_hands(const net::Socket* both, int count,
                           std::int64_t wait_us, const net::Endpoint* from,
                           int* index, net::Endpoint* receiver) {
  CookieJar jar;
  bool old_hello_named = false;
  std::uint64_t strays = 0;
  std::uint64_t disallowed = 0;
  const std::int64_t deadline_us = net::monotonic_microseconds() + wait_us;
  net::NetError error;
  Failure failure;
  for (;;) {
    // Stays -1, an unbounded wait, when wait_us is negative; deadline_us is not consulted then.
    std::int64_t left_us = -1;
    if (wait_us >= 0) {
      left_us = deadline_us - net::monotonic_microseconds();
      if (left_us <= 0) {
        failure = failure_because("reverse", no_hello);
        break;
      }
    }
    const int ready = net::wait_readable_for(both, count, left_us, &error);
    if (ready == net::wait_timed_out) {
      // Back to the top, where the time left is worked out again and a passed deadline becomes the
      // failure.
      continue;
    }
    if (ready < 0) {
      failure = failure_of("hello", error);
      break;
    }
    // Room for one byte past the hello, so a longer datagram is told apart.
    char got[datagram_hello_length + 1];
    net::Endpoint sender;
    const std::int32_t n =
        net::receive_datagram(both[ready], got, sizeof got, &sender, &error);
    if (n < 0 && error.code == net::code_connection_reset) {
      continue;  // Windows: a cookie reply found no one there; no datagram
    }
    if (n < 0 && error.code != net::code_message_too_long) {
      failure = failure_of("hello", error);
      break;
    }
    // Tested before the contents, so a sender outside the list neither gets a cookie nor pushes
    // another's out of the jar.
    if (!allowed(settings.allow, sender)) {
      ++disallowed;  // never answered, whatever it holds
    } else if (n < 0 || (from != nullptr && !same_address(*from, sender))) {
      ++strays;
    } else if (n == datagram_hello_length &&
               std::memcmp(got, datagram_hello, datagram_hello_length) == 0) {
      // Nothing but the jar is changed by a hello: the sender is accepted only when its echo
      // arrives, and other senders can be answered in the meantime.
      const Cookie* c = cookie_for(&jar, sender, &error);
      if (c == nullptr) {
        failure = failure_of("random", error);
        break;
      }
      // A reply that cannot go out (a spoofed sender's address may be
      // unreachable) is that sender's loss, not the listener's.
      net::NetError ignored;
      net::send_datagram(both[ready], c->reply, datagram_hello_length, sender,
                         &ignored);
    } else if (is_tagged(got, n, echo_tag) &&
               echoes_its_cookie(jar, got, sender)) {
      *index = ready;
      *receiver = sender;
      // failure is still empty here, so this exit reports success. An echo whose cookie has been
      // pushed out of the jar does not get here and counts as a stray.
      break;
    } else if (n == hello_length &&
               std::memcmp(got, hello_bytes, hello_length) == 0) {
      // The flag limits the note to one however often the hello is repeated; such a hello gets no
      // reply and is not counted as a stray.
      if (!old_hello_named) {
        old_hello_note();
        old_hello_named = true;
      }
    } else {
      ++strays;
    }
  }
  if (strays > 0) {
    strays_note(strays);
  }
  if (disallowed > 0) {
    disallowed_note(disallowed);
  }
  return failure;
}

Failure await_datagram_hello(RunSockets* sockets, TestRecord* record,
                             std::int64_t wait_us,
                             const net::Endpoint* from) {
  const net::Socket both[2] = { sockets->data, sockets->ipv6_datagram };
  // Without a second socket the wait covers only both[0], so ready can only be 0.
  const int count = sockets->ipv6_datagram == net::no_socket ? 1 : 2;
  int ready = 0;
  net::Endpoint sender;
  const Failure failure =
      shake_hands(both, count, wait_us, from, &ready, &sender);
  if (failure.failed()) {
    return failure;
  }
  // With two sockets, 1 - ready is the other one: an echo on both[1] closes both[0]. On the
  // failure path above neither is closed here, and sockets still holds both.
  if (count == 2) {
    net::close_socket(both[1 - ready]);
  }
  sockets->data = both[ready];
  sockets->ipv6_datagram = net::no_socket;
  sockets->receiver = sender;
  record->peer_known = true;
  record->peer = sender;
  return Failure();
}

const char rr_hello_tag[rr_tag_length] = { 'w', 'r', 'x', 'r' };
// These four tags differ only in the last byte, and case matters: 'r' is the hello and 'R' its
// answer.
static const char rr_answer_tag[rr_tag_length] = { 'w', 'r', 'x', 'R' };
static const char rr_cookie_tag[rr_tag_length] = { 'w', 'r', 'x', 'C' };
static const char rr_echo_tag[rr_tag_length] = { 'w', 'r', 'x', 'E' };
constexpr unsigned char rr_version = 1;

static void put_32(char* at, std::int32_t value) {
  // Shifting an unsigned value keeps the result well defined for negative input. 8192 is
  // 0x00002000 and goes out as the bytes 00 00 20 00.
  const std::uint32_t v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  }
}

static std::int32_t get_32(const char* at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // The cast matters where char is signed: a byte of 0x80 would otherwise be sign-extended and
    // set all the higher bits of v.
    v = (v << 8) | static_cast<unsigned char>(at[i]);
  }
  return static_cast<std::int32_t>(v);
}

void write_rr_hello(const TestPlan& plan, bool answer,
                    char out[rr_hello_length]) {
  // Clearing first is what makes bytes 5 to 7 zero. The three numbers then fill offsets 8, 12 and
  // 16, ending at byte 20.
  std::memset(out, 0, rr_hello_length);
  std::memcpy(out, answer ? rr_answer_tag : rr_hello_tag, rr_tag_length);
  out[4] = static_cast<char>(rr_version);
  put_32(out + 8, plan.buflen);
  put_32(out + 12, plan.response_length);
  put_32(out + 16, plan.burst);
}

bool read_rr_hello(const char* data, std::int32_t n, bool answer,
                   RoundTripHello* hello) {
  // The length test comes first, so the tag and version are read only from a full message. Bytes 5
  // to 7 are not checked.
  if (n != rr_hello_length ||
      std::memcmp(data, answer ? rr_answer_tag : rr_hello_tag, rr_tag_length) !=
          0 ||
      static_cast<unsigned char>(data[4]) != rr_version) {
    return false;
  }
  // Taken as they came, with no range check, so a caller may see zero or negative values. On a
  // false return hello is left as it was.
  hello->request_length = get_32(data + 8);
  hello->response_length = get_32(data + 12);
  hello->burst = get_32(data + 16);
  return true;
}

bool same_round_trips(const TestPlan& plan, const RoundTripHello& hello) {
  // The burst is not compared, so a differing burst alone still counts as agreement.
  return hello.request_length == plan.buflen &&
         hello.response_length == plan.response_length;
}

void write_rr_cookie(bool echo, const unsigned char cookie[rr_cookie_length],
                     char out[rr_hello_length]) {
  // Zeroes the gap at bytes 5 to 7 and the tail at 16 to 19, as the cookie covers only 8 to 15.
  std::memset(out, 0, rr_hello_length);
  std::memcpy(out, echo ? rr_echo_tag : rr_cookie_tag, rr_tag_length);
  out[4] = static_cast<char>(rr_version);
  std::memcpy(out + 8, cookie, rr_cookie_length);
}

bool read_rr_cookie(const char* data, std::int32_t n, bool echo,
                    unsigned char cookie[rr_cookie_length]) {
  // An echo read with echo false fails on its tag, so the two directions cannot be mistaken for
  // each other; cookie is written only on success. Whether it is the cookie that was handed out is
  // for the caller to compare.
  if (n != rr_hello_length ||
      std::memcmp(data, echo ? rr_echo_tag : rr_cookie_tag, rr_tag_length) !=
          0 ||
      static_cast<unsigned char>(data[4]) != rr_version) {
    return false;
  }
  std::memcpy(cookie, data + 8, rr_cookie_length);
  return true;
}

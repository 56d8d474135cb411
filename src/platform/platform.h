// The one header through which the tool reaches sockets, process times,
// sleeping and the clock. On Windows the names are the system's; elsewhere
// they are declared here with Windows shapes and values and implemented over
// BSD sockets in platform_posix.cpp.
//
// Calls whose names the C library also uses live in namespace net on every
// platform, so a reader always knows which one a line calls.
#pragma once

#ifdef _WIN32

#include <winsock2.h>

#include <windows.h>

#include <cstdint>

namespace net {
using ::fd_set;
using ::getprotobyname;
using ::hostent;
using ::htons;
using ::in_addr;
using ::inet_addr;
using ::inet_ntoa;
using ::protoent;
using ::sockaddr;
using ::sockaddr_in;
using ::timeval;

// Windows Sockets leave errno alone; these carry a failure's code into
// errno as well (platform_win32.cpp maps it), so the tool's errno checks
// and reports see the real cause. A call that succeeds leaves errno as it
// was.
SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int length);
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int connect(SOCKET s, const sockaddr* name, int length);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* address, int* length);
int getpeername(SOCKET s, sockaddr* name, int* length);
int recv(SOCKET s, char* buffer, int length, int flags);
int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from,
             int* from_length);
int send(SOCKET s, const char* buffer, int length, int flags);
int sendto(SOCKET s, const char* buffer, int length, int flags,
           const sockaddr* to, int to_length);
// With no socket in any set it pauses for the timeout, which Windows
// Sockets would refuse at once.
int select(int count, fd_set* read_set, fd_set* write_set, fd_set* except_set,
           const timeval* timeout);
int shutdown(SOCKET s, int how);
hostent* gethostbyname(const char* name);
}  // namespace net

#else  // POSIX: our own declarations, Windows-shaped

#include <cstdint>

typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef int BOOL;
typedef void* HANDLE;
typedef std::uintptr_t SOCKET;

constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};

// 100-nanosecond units, split into two 32-bit halves.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// The tool's constants carry their Windows values; platform_posix.cpp
// translates them at the system boundary.
#define AF_INET 2
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOL_SOCKET 0xffff
#define SO_DEBUG 0x0001
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define IPPROTO_TCP 6
#define TCP_NODELAY 0x0001
#define INADDR_ANY 0x00000000u
#define INADDR_NONE 0xffffffffu

constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSCALLFAILURE = 10107;

int WSAStartup(WORD version, WSADATA* data);
// The Windows Sockets code of the last failed socket call.
int WSAGetLastError();

HANDLE GetCurrentProcess();
// Returns 1 on success; kernel and user times are process totals.
BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit,
                     FILETIME* kernel, FILETIME* user);
void Sleep(DWORD milliseconds);

namespace net {

struct in_addr {
  std::uint32_t s_addr;  // network byte order
};

struct sockaddr {
  std::uint16_t sa_family;
  char sa_data[14];
};

struct sockaddr_in {
  std::int16_t sin_family;
  std::uint16_t sin_port;  // network byte order
  in_addr sin_addr;
  char sin_zero[8];
};

struct hostent {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;
};

struct protoent {
  char* p_name;
  char** p_aliases;
  short p_proto;
};

struct timeval {
  long tv_sec;
  long tv_usec;
};

struct fd_set {
  unsigned int fd_count;
  SOCKET fd_array[64];
};

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int length);
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int connect(SOCKET s, const sockaddr* name, int length);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* address, int* length);
int getpeername(SOCKET s, sockaddr* name, int* length);
int recv(SOCKET s, char* buffer, int length, int flags);
int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from,
             int* from_length);
int send(SOCKET s, const char* buffer, int length, int flags);
int sendto(SOCKET s, const char* buffer, int length, int flags,
           const sockaddr* to, int to_length);
int select(int count, fd_set* read_set, fd_set* write_set,
           fd_set* except_set, const timeval* timeout);
int shutdown(SOCKET s, int how);

hostent* gethostbyname(const char* name);
protoent* getprotobyname(const char* name);
unsigned long inet_addr(const char* text);
char* inet_ntoa(in_addr address);
std::uint16_t htons(std::uint16_t host_short);

}  // namespace net

#endif  // _WIN32

// A reading of a clock that never steps: whole seconds and the milliseconds
// within them, taken together. Only differences of two readings mean anything.
struct ClockReading {
  std::int64_t seconds;
  unsigned short milliseconds;  // 0 to 999
};
void read_monotonic_clock(ClockReading* reading);

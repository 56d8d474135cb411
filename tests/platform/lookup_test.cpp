// The POSIX layer's failed look-ups carry the resolver's code and no errno
// of their own: the errno line must not show whatever number the resolver
// left behind (a refused query, a file it could not open). Each case runs
// in a child with a mount namespace of its own, whose /etc/hosts knows one
// name and whose resolver asks 127.0.0.1, where nothing answers: no query
// leaves the machine.
#include "platform/platform.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "child.h"

namespace {

std::string folder;  // the files the child mounts over /etc's

void write_file(const char* name, const char* text) {
  std::string path = folder + "/" + name;
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, file);
  std::fputs(text, file);
  std::fclose(file);
}

// Mounts the files over /etc's in a namespace of the child's own, or
// reports why it cannot; no look-up is made then.
bool private_names(const char* nsswitch) {
  const char* names[] = { "hosts", "resolv.conf", nsswitch };
  const char* targets[] = { "/etc/hosts", "/etc/resolv.conf",
                            "/etc/nsswitch.conf" };
  if (unshare(CLONE_NEWNS) != 0 ||
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    report("no mount namespace\n");
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    std::string path = folder + "/" + names[i];
    if (mount(path.c_str(), targets[i], nullptr, MS_BIND, nullptr) != 0) {
      report("no mount namespace\n");
      return false;
    }
  }
  return true;
}

void report_look_up(const char* name, int family) {
  net::Endpoint found;
  net::NetError error;
  error.system = -1;
  errno = ENOSPC;  // a number no look-up gives
  bool ok = net::look_up_host(name, family, &found, &error);
  char line[128];
  std::snprintf(line, sizeof line, "%s IPv%d: %d code %d system %d\n", name,
                family, ok ? 1 : 0, error.code, error.system);
  report(line);
}

void look_up_with_files_only() {
  if (private_names("nsswitch-files")) {
    report_look_up("no-such-host.example", net::family_ipv4);
    report_look_up("no-such-host.example", net::family_ipv6);
  }
}

void look_up_with_a_silent_name_server() {
  if (private_names("nsswitch-dns")) {
    report_look_up("no-such-host.example", net::family_ipv4);
    report_look_up("no-such-host.example", net::family_ipv6);
  }
}

struct LookupCase {
  const char* why;
  void (*body)();
  const char* reports;
};

TEST(LookUpHostTest, ResolverFailuresHaveNoErrno) {
  char pattern[] = "/tmp/wrex-names-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  folder = pattern;
  write_file("hosts", "127.0.0.1 localhost\n");
  write_file("resolv.conf", "nameserver 127.0.0.1\noptions attempts:1\n");
  write_file("nsswitch-files", "hosts: files\n");
  write_file("nsswitch-dns", "hosts: files dns\n");

  const LookupCase cases[] = {
    { "a name the hosts file lacks", look_up_with_files_only,
      "no-such-host.example IPv4: 0 code 11001 system 0\n"
      "no-such-host.example IPv6: 0 code 11001 system 0\n" },
    { "a query nobody answers", look_up_with_a_silent_name_server,
      "no-such-host.example IPv4: 0 code 11002 system 0\n"
      "no-such-host.example IPv6: 0 code 11002 system 0\n" },
  };
  bool skipped = false;
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.why);
    Child child = start_child(c.body);
    ASSERT_GT(child.pid, 0);
    read_reports(child, nullptr);
    int status = finish_child(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (child.text == "no mount namespace\n") {
      skipped = true;
      continue;
    }
    EXPECT_EQ(c.reports, child.text);
  }
  const char* files[] = { "hosts", "resolv.conf", "nsswitch-files",
                          "nsswitch-dns" };
  for (const char* name : files) {
    unlink((folder + "/" + name).c_str());
  }
  rmdir(folder.c_str());
  if (skipped) {
    GTEST_SKIP() << "no mount namespace of its own (needs root)";
  }
}

}  // namespace

// An address the system cannot write (a family it does not know) is "?",
// the same text on every system.
TEST(AddressTextTest, StandardFormsAndAQuestionMarkForNone) {
  net::Endpoint address;
  const unsigned char ipv4[4] = { 10, 0, 0, 1 };
  std::memcpy(address.address, ipv4, 4);
  char text[net::address_text_size];
  net::address_text(address, text);
  EXPECT_STREQ("10.0.0.1", text);
  address = net::Endpoint();
  address.family = net::family_ipv6;
  address.address[15] = 1;
  net::address_text(address, text);
  EXPECT_STREQ("::1", text);
  address.family = 0;
  net::address_text(address, text);
  EXPECT_STREQ("?", text);
}

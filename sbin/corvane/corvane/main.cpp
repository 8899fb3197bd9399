// corvane: creates and destroys BNG interfaces, binds them to a parent interface, and sets,
// deletes and lists the entries of their hardware-address cache.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "corvane.hpp"

namespace quillfen::corvane {
namespace {

constexpr char usage_text[] =
    "usage: corvane <ifname> <command> [<args> ...]\n"
    "\n"
    "available commands:\n"
    "\tcreate                  create BNG interface <ifname>\n"
    "\tdestroy                 destroy <ifname>\n"
    "\tparent                  show the interface <ifname> is bound to\n"
    "\tparent <parent>         bind <ifname> to <parent>\n"
    "\tset <etheraddr> <VID>   bind address <etheraddr> to vlan #<VID>\n"
    "\tdel <etheraddr>         remove address <etheraddr> from the BNG cache\n"
    "\tshow                    list active BNG cache entries (text)\n"
    "\tjson                    list active BNG cache entries (json)\n";

[[noreturn]] void usage() {
  fputs(usage_text, stderr);
  exit(1);
}

/// The system-error form: the interface name as given, ": ", the text of errno. perror would
/// drop the colon for an empty name.
void report() { fprintf(stderr, "%s: %s\n", ifname, strerror(errno)); }

/// bng, then the end of the name or a digit; the rest is the kernel's to judge.
bool valid_ifname(const char* name) {
  return strncmp(name, "bng", 3) == 0 && (name[3] == '\0' || (name[3] >= '0' && name[3] <= '9'));
}

int run(int argc, char* argv[]) {
  if (argc < 3) usage();
  ifname = argv[1];
  if (!valid_ifname(ifname)) {
    errno = EINVAL;
    report();
    return 1;
  }
  memset(&ifr, 0, sizeof ifr);
  copy_name(ifr.name, ifname);
  sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock == -1) {
    report();
    return 1;
  }
  for (int i = 2; i < argc;) {
    const Command* cmd = find_command(argv[i], argc - i);
    if (cmd == nullptr) usage();
    const int result = cmd->run(argc - i, argv + i);
    if (result != 0) {
      report();
      close(sock);
      return result;
    }
    i += cmd->words;
  }
  close(sock);
  return 0;
}

}  // namespace
}  // namespace quillfen::corvane

int main(int argc, char* argv[]) { return quillfen::corvane::run(argc, argv); }

#pragma once
/// Process-wide state of corvane and its command handlers.

#include "bng.hpp"

namespace quillfen::corvane {

/// The interface name as given on the command line; reports name it.
extern const char* ifname;
/// The one interface request of the process; its name is what the kernel is asked about.
extern ifreq ifr;
/// The local datagram socket that carries every request.
extern int sock;

/// Copies `src` into a name field, cut to 15 characters and terminated.
void copy_name(char (&dst)[ifname_size], const char* src);

/// Issues a generic request for the interface in `ifr`: 0, or -1 with errno set.
int bng_generic(unsigned long request, bng_request* req);

/// A command handler: the number of words left and the position of the command word.
/// Returns 0, the failing request's result, or 22 when an argument cannot be read.
using Handler = int (*)(int argc, char* argv[]);

struct Command {
  const char* word;
  int words;
  Handler run;
};

/// The first command, in table order, named `word` that needs at most `words_left` words.
const Command* find_command(const char* word, int words_left);

enum class CacheForm { text, json };

/// Dumps the interface's cache and prints it: 0 or the failing request's result.
int bng_cache_dump(CacheForm form);

}  // namespace quillfen::corvane

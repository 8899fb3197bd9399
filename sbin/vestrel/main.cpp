// vestrel: the ALTQ queues of the packet filter, with their counters and measured rates.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "flat_stats.hpp"
#include "printers.hpp"
#include "queue_tree.hpp"
#include "state.hpp"
#include "support/program_name.hpp"

namespace quillfen::vestrel {
namespace {

/// Statuses as the shell sees them; a failing call's -1 reads as 255.
constexpr int exit_usage = 1;
constexpr int exit_call_failed = 255;

[[noreturn]] void usage(const char* program) {
  std::fprintf(stderr, "usage: %s [-jvvfca]\n", program);
  std::exit(exit_usage);
}

void print_top_level(int dev, const queue_node* root, bool print_stats) {
  for (const queue_node* node = root; node != nullptr; node = node->next) {
    if (json_flag) std::printf("{");
    print_queue_node(dev, node, 0, print_stats);
    if (json_flag) std::printf(node->next != nullptr ? "},\n" : "}");
  }
}

// Later passes leave out the queues of interfaces that have gone.
void print_present(int dev, const queue_node* root) {
  for (const queue_node* node = root; node != nullptr; node = node->next)
    if ((node->altq.local_flags & PFALTQ_FLAG_IF_REMOVED) == 0)
      print_queue_node(dev, node, 0, true);
}

int run(int argc, char** argv) {
  bool flat = false;
  bool no_merge = false;
  int verbose = 0;
  int ch;
  while ((ch = getopt(argc, argv, option_string)) != -1) {
    switch (ch) {
      case 'a':
        flat = true;
        no_merge = true;
        break;
      case 'c':
        clear_flag = true;
        break;
      case 'f':
        flat = true;
        break;
      case 'j':
        json_flag = true;
        break;
      case 'v':
        ++verbose;
        break;
      default:
        usage(support::program_name(argv[0], "vestrel"));
    }
  }
  const bool repeat = verbose > 1;
  if (repeat && json_flag) {
    std::printf("JSON mode not valid with vv mode\n");
    json_flag = false;
  }

  const int dev = open("/dev/pf", O_RDONLY);
  if (dev == -1) {
    std::perror("/dev/pf");
    return exit_call_failed;
  }

  if (flat) return show_flat_stats(dev, no_merge) < 0 ? exit_call_failed : 0;

  queue_node* root = nullptr;
  std::int32_t count = pfctl_update_qstats(dev, &root);
  if (count < 0) return exit_call_failed;
  // A bare message line would make the JSON unparseable; the empty listing says it there.
  if (count == 0 && !json_flag) std::printf("No queue in use\n");
  if (json_flag) std::printf("{\"qstats\":[");
  print_top_level(dev, root, verbose > 0);
  if (json_flag) std::printf("]}\n");

  if (repeat && count > 0) {
    do {
      std::printf("\n");
      std::fflush(stdout);
      sleep(rate_interval);
      count = pfctl_update_qstats(dev, &root);
      if (count < 0) return exit_call_failed;
      print_present(dev, root);
    } while (count != 0);
  }
  free_queue_tree(root);
  return 0;
}

}  // namespace
}  // namespace quillfen::vestrel

int main(int argc, char** argv) { return quillfen::vestrel::run(argc, argv); }

// vestrel: the ALTQ queues of the packet filter, with their counters and measured rates.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "flat_stats.hpp"
#include "json_printer.hpp"
#include "printers.hpp"
#include "queue_tree.hpp"
#include "settings.hpp"
#include "support/program_name.hpp"
#include "text_printer.hpp"
#include "xioctl.hpp"

namespace quillfen::vestrel {
namespace {

constexpr int exit_usage = 1;

[[noreturn]] void usage(const char* program) {
  std::fprintf(stderr, "usage: %s [-jvvfca]\n", program);
  std::exit(exit_usage);
}

// Walks the options with getopt. -a turns on the flat listing and turns off merging, and -f turns
// on only the flat listing. Each -v raises verbosity by one. Any other letter ends the program
// through usage with status 1.
Settings read_options(int argc, char** argv) {
  Settings settings;
  int ch;
  while ((ch = getopt(argc, argv, option_string)) != -1) {
    switch (ch) {
      case 'a':
        settings.flat = true;
        settings.no_merge = true;
        break;
      case 'c':
        settings.clear = true;
        break;
      case 'f':
        settings.flat = true;
        break;
      case 'j':
        settings.form = OutputForm::json;
        break;
      case 'v':
        ++settings.verbose;
        break;
      default:
        usage(support::program_name(argv[0], "vestrel"));
    }
  }
  // Only the text form repeats, so a JSON request with repeated passes is switched to text after a
  // note on standard output.
  if (settings.repeats() && settings.form == OutputForm::json) {
    std::printf("JSON mode not valid with vv mode\n");
    settings.form = OutputForm::text;
  }
  return settings;
}

// Later passes are text (JSON does not repeat) and leave out the queues of interfaces that have
// gone.
void print_present(const queue_node* root) {
  for (const queue_node* node = root; node != nullptr; node = node->next)
    if (!interface_removed(node->altq)) print_queue_node(node, 0, true);
}

int run(int argc, char** argv) {
  const Settings settings = read_options(argc, argv);
  const Printer& printer = settings.form == OutputForm::json ? json_printer : text_printer;

  const int dev = open("/dev/pf", O_RDONLY);
  if (dev == -1) {
    std::perror("/dev/pf");
    return exit_call_failed;
  }

  // The flat listing is a single pass and skips the queue tree.
  if (settings.flat) {
    show_flat_stats(dev, settings, printer);
    return 0;
  }

  queue_node* root = nullptr;
  std::int32_t count = pfctl_update_qstats(dev, &root);
  printer.tree(root, count, settings.prints_stats());

  // Later passes need a first tree with entries. Each pass waits rate_interval seconds, so the
  // rate averages cover that interval, and the loop ends only on a pass that finds no entry.
  if (settings.repeats() && count > 0) {
    do {
      std::printf("\n");
      std::fflush(stdout);
      sleep(rate_interval);
      count = pfctl_update_qstats(dev, &root);
      print_present(root);
    } while (count != 0);
  }
  // The tree is freed on both the single-pass and the repeated path.
  free_queue_tree(root);
  return 0;
}

}  // namespace
}  // namespace quillfen::vestrel

int main(int argc, char** argv) { return quillfen::vestrel::run(argc, argv); }

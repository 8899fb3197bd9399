// The simulated packet filter device "/dev/pf" with ALTQ as the gateway kernel extends it.
//
// Active when SIMKERNEL_PF_SCENARIO names a scenario file: open("/dev/pf") then gets a
// descriptor of its own (to /dev/null), and the ALTQ requests on that descriptor are answered
// from the scenario. When SIMKERNEL_PF_LOG names a file, every request on the device and every
// sleep is appended to it, one line each (see "Request log" below).
//
// Scenario file: one directive a line; '#' starts a comment; words are separated by blanks.
//
//   ticket N         the ticket of the current pass (the first pass has 1; a pass keeps the
//                    ticket of the pass before it unless it sets its own)
//   altq FIELD...    an altq entry of the current pass, in the kernel's order:
//                      if=NAME queue=NAME parent=NAME   (no queue=: the interface-level entry)
//                      sched=cbq|hfsc|priq|fairq|codel|N  qid=N  tbrsize=N  ifbw=N  bw=N
//                      prio=N (default 1)  qlimit=N (default 50)  removed (interface is gone)
//                      rt=, ls=, ul= a service curve as m2 or m1/d/m2
//                      flags=red,ecn,rio,codel,cleardscp,default or a number
//   stats FIELD...   the counters of the altq entry above, written where its scheduler keeps
//                    them: pkts= bytes= droppkts= dropbytes= qlength= qlimit= (the last four
//                    exist for HFSC only)
//   flat FIELD...    an entry of the flat listing: queue= if= pkts= bytes= droppkts=
//                    dropbytes= qlength= time=
//   pass             ends the current pass; the next one starts empty
//   fail CALL N ERRNO
//                    the N-th call of CALL in the run (counted from 1, over all passes) fails
//                    with ERRNO (EBUSY, ENXIO, ... or a number); CALL is open, DIOCGETALTQS,
//                    DIOCGETALTQ or DIOCGETQSTATS
//
// Names may hold %HH for any byte but NUL (%20 a blank, %25 a percent sign); one that fills
// its whole field (16 bytes for interfaces, 64 for queues) goes without a terminator. Numbers are
// decimal or 0x hexadecimal. A malformed scenario ends the process with status 99 and a line
// "simkernel pf: FILE: line N: ..." on standard error.
//
// Passes: requests are answered from the first pass; each sleep() of the program moves on to
// the next pass at once instead of sleeping. A sleep after the last pass stands for the
// operator's interrupt: the process gets SIGINT.
//
// Checks, as the kernel makes them (errno in brackets): a request code other than the three
// ALTQ requests, or one whose size differs [ENOTTY]; a null argument [EFAULT]; version other
// than 1, a flat marker other than 0 or 1, a clear flag in a tree request, non-zero reserved
// bytes, a flat request that is not zero-filled or carries a ticket [EINVAL]; a tree or
// statistics request with a stale ticket or an index out of range [EBUSY]; a statistics request
// for an entry without a queue, with a size other than 472 or a version other than 1 for HFSC
// and 0 for the rest [EINVAL], or without an area to fill [EFAULT]. The bytes of the records
// that carry nothing the program reads are filled with 0xEE.
//
// Request log: "DIOCGETALTQS ticket=T index=I flat=F clear=C" (DIOCGETALTQ likewise),
// "DIOCGETQSTATS ticket=T index=I version=V", "ioctl 0xCODE", "sleep S"; the values are those
// the program sent; a failed request ends in " -> ERRNO".

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "device.hpp"
#include "pf_scenario.hpp"

namespace simkernel::pf {
namespace {

constexpr unsigned long get_altqs = 0xC140442FUL;
constexpr unsigned long get_altq = 0xC1404430UL;
constexpr unsigned long get_qstats = 0xC0204432UL;

constexpr std::size_t altq_request_size = 320;
constexpr std::size_t body_offset = 24;
constexpr std::size_t altq_record_size = 288;
constexpr std::size_t flat_entry_size = 144;
constexpr std::size_t stats_area_size = 472;
constexpr unsigned char unread = 0xEE;

constexpr std::uint8_t cbq = 1, hfsc = 8, priq = 11, fairq = 13, codel = 14;

struct State {
  bool active = false;
  Scenario scenario;
  std::size_t pass = 0;
  int fd = -1;
  int log_fd = -1;
  unsigned long calls[4] = {};
};

State& state() {
  static State s;
  return s;
}

const Pass& current_pass() { return state().scenario.passes[state().pass]; }

void log_line(const std::string& line) {
  if (state().log_fd < 0) return;
  const std::string text = line + "\n";
  if (write(state().log_fd, text.data(), text.size()) < 0) {
    // The log is a test aid; a full disk must not change what the program sees.
  }
}

/// Counts the call and returns the errno a scenario fault injects for it, or 0.
int injected_fault(Call call) {
  const unsigned long nth = ++state().calls[static_cast<int>(call)];
  for (const Fault& f : state().scenario.faults)
    if (f.call == call && f.nth == nth) return f.error;
  return 0;
}

void load_scenario(const char* path) {
  std::ifstream in(path);
  std::string problem;
  if (!in) {
    problem = "cannot read the scenario";
  } else if (parse_scenario(in, &state().scenario, &problem)) {
    state().active = true;
    if (const char* log = getenv("SIMKERNEL_PF_LOG"); log != nullptr && *log != '\0')
      state().log_fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return;
  }
  std::fprintf(stderr, "simkernel pf: %s: %s\n", path, problem.c_str());
  _exit(99);
}

// Little-endian field access by offset, so the device does not share the program's structs.
std::uint64_t get(const unsigned char* p, std::size_t offset, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{p[offset + i]} << (8 * i);
  return v;
}

void put(unsigned char* p, std::size_t offset, std::size_t width, std::uint64_t v) {
  for (std::size_t i = 0; i < width; ++i) p[offset + i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_name(unsigned char* p, std::size_t offset, std::size_t size, const std::string& name) {
  memset(p + offset, 0, size);
  memcpy(p + offset, name.data(), name.size());
}

bool all_zero(const unsigned char* p, std::size_t offset, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    if (p[offset + i] != 0) return false;
  return true;
}

void fill_altq_record(unsigned char* r, const AltqEntry& e) {
  memset(r, unread, altq_record_size);
  put_name(r, 0, 16, e.ifname);
  put(r, 32, 1, e.scheduler);
  put(r, 36, 4, e.tbrsize);
  put(r, 40, 8, e.ifbandwidth);
  put_name(r, 48, 64, e.qname);
  put_name(r, 112, 64, e.parent);
  put(r, 184, 8, e.bandwidth);
  put(r, 192, 1, e.priority);
  put(r, 193, 1, e.removed ? 1 : 0);
  put(r, 194, 2, e.qlimit);
  const Curve* curves[] = {&e.realtime, &e.linkshare, &e.upperlimit};
  for (std::size_t i = 0; i < 3; ++i) {
    put(r, 200 + 24 * i, 8, curves[i]->m1);
    put(r, 208 + 24 * i, 4, curves[i]->d);
    put(r, 216 + 24 * i, 8, curves[i]->m2);
  }
  put(r, 272, 4, e.hfsc_flags);
  put(r, 280, 4, e.qid);
}

void fill_stats_area(unsigned char* area, const AltqEntry& e) {
  memset(area, unread, stats_area_size);
  const QueueCounters& c = e.counters;
  switch (e.scheduler) {
    case cbq:
      put(area, 8, 8, c.packets);
      put(area, 16, 8, c.bytes);
      break;
    case hfsc:
      put(area, 204, 4, c.qlength);
      put(area, 208, 4, c.qlimit);
      put(area, 216, 8, c.packets);
      put(area, 224, 8, c.bytes);
      put(area, 232, 8, c.drop_packets);
      put(area, 240, 8, c.drop_bytes);
      break;
    case priq:
    case fairq:
      put(area, 16, 8, c.packets);
      put(area, 24, 8, c.bytes);
      break;
    case codel:
      put(area, 40, 8, c.packets);
      put(area, 48, 8, c.bytes);
      break;
    default:
      break;
  }
}

void fill_flat_entry(unsigned char* f, const FlatEntry& e) {
  memset(f, unread, flat_entry_size);
  put_name(f, 0, 64, e.qname);
  put_name(f, 64, 16, e.ifname);
  put(f, 88, 8, e.packets);
  put(f, 96, 8, e.bytes);
  put(f, 104, 8, e.drop_packets);
  put(f, 112, 8, e.drop_bytes);
  put(f, 120, 2, e.qlength);
  put(f, 136, 8, e.time_ms);
}

/// DIOCGETALTQS and DIOCGETALTQ, tree and flat. Returns 0 or an errno.
int altq_request(bool list, unsigned char* req) {
  const auto ticket = static_cast<std::uint32_t>(get(req, 4, 4));
  const auto index = static_cast<std::uint32_t>(get(req, 8, 4));
  const auto flat = req[12];
  const auto clear = req[13];
  if (get(req, 16, 4) != 1 || flat > 1 || (flat == 0 && clear != 0)) return EINVAL;
  if (get(req, 0, 4) != 0 || get(req, 14, 2) != 0 || get(req, 20, 4) != 0 || !all_zero(req, 312, 8))
    return EINVAL;
  const Pass& pass = current_pass();

  if (flat == 1) {
    // Flat requests are zero-filled and carry no ticket.
    if (ticket != 0 || !all_zero(req, body_offset, altq_request_size - body_offset) ||
        (list && index != 0))
      return EINVAL;
    if (list) {
      put(req, 8, 4, static_cast<std::uint32_t>(static_cast<std::int32_t>(pass.flat.size()) - 1));
      return 0;
    }
    if (index >= pass.flat.size()) return EBUSY;
    fill_flat_entry(req + body_offset, pass.flat[index]);
    return 0;
  }

  if (list) {
    put(req, 4, 4, pass.ticket);
    put(req, 8, 4, pass.entries.size());
    return 0;
  }
  if (ticket != pass.ticket || index >= pass.entries.size()) return EBUSY;
  fill_altq_record(req + body_offset, pass.entries[index]);
  return 0;
}

int qstats_request(unsigned char* req) {
  const auto ticket = static_cast<std::uint32_t>(get(req, 0, 4));
  const auto index = static_cast<std::uint32_t>(get(req, 4, 4));
  auto* area = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(get(req, 8, 8)));
  const auto size = static_cast<std::int32_t>(get(req, 16, 4));
  const auto version = static_cast<std::int32_t>(get(req, 24, 4));
  if (get(req, 20, 4) != 0 || get(req, 28, 4) != 0) return EINVAL;
  const Pass& pass = current_pass();
  if (ticket != pass.ticket || index >= pass.entries.size()) return EBUSY;
  const AltqEntry& e = pass.entries[index];
  if (e.qid == 0 && e.scheduler != codel) return EINVAL;
  if (size != static_cast<std::int32_t>(stats_area_size)) return EINVAL;
  if (version != (e.scheduler == hfsc ? 1 : 0)) return EINVAL;
  if (area == nullptr) return EFAULT;
  fill_stats_area(area, e);
  return 0;
}

Claim pf_open(const char* path, int, mode_t, int* result) {
  if (strcmp(path, "/dev/pf") != 0) return Claim::pass;
  if (!state().active) {
    const char* scenario = getenv("SIMKERNEL_PF_SCENARIO");
    if (scenario == nullptr || *scenario == '\0') return Claim::pass;
    load_scenario(scenario);
  }
  if (const int error = injected_fault(Call::open)) {
    errno = error;
    *result = -1;
    return Claim::taken;
  }
  const int fd = real_open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
  if (fd >= 0) state().fd = fd;
  *result = fd;
  return Claim::taken;
}

Claim pf_ioctl(int fd, unsigned long request, void* arg, int* result) {
  if (!state().active || fd != state().fd) return Claim::pass;
  auto* req = static_cast<unsigned char*>(arg);
  std::string line;
  int error = 0;
  char header[96];
  if (request == get_altqs || request == get_altq) {
    const bool list = request == get_altqs;
    if (req != nullptr)
      snprintf(header, sizeof header, "%s ticket=%u index=%u flat=%u clear=%u",
               list ? "DIOCGETALTQS" : "DIOCGETALTQ", static_cast<unsigned>(get(req, 4, 4)),
               static_cast<unsigned>(get(req, 8, 4)), req[12], req[13]);
    else
      snprintf(header, sizeof header, "%s", list ? "DIOCGETALTQS" : "DIOCGETALTQ");
    line = header;
    error = injected_fault(list ? Call::getaltqs : Call::getaltq);
    if (error == 0) error = req == nullptr ? EFAULT : altq_request(list, req);
  } else if (request == get_qstats) {
    if (req != nullptr)
      snprintf(header, sizeof header, "DIOCGETQSTATS ticket=%u index=%u version=%d",
               static_cast<unsigned>(get(req, 0, 4)), static_cast<unsigned>(get(req, 4, 4)),
               static_cast<int>(get(req, 24, 4)));
    else
      snprintf(header, sizeof header, "DIOCGETQSTATS");
    line = header;
    error = injected_fault(Call::getqstats);
    if (error == 0) error = req == nullptr ? EFAULT : qstats_request(req);
  } else {
    snprintf(header, sizeof header, "ioctl 0x%lX", request);
    line = header;
    error = ENOTTY;
  }
  if (error != 0) line += " -> " + errno_name(error);
  log_line(line);
  if (error != 0) errno = error;
  *result = error != 0 ? -1 : 0;
  return Claim::taken;
}

const Device pf_device{"pf", pf_open, pf_ioctl};

[[gnu::constructor]] void register_pf() { register_device(&pf_device); }

}  // namespace
}  // namespace simkernel::pf

using RealSleep = unsigned int (*)(unsigned int);

/// The program's pause between two passes: with a scenario, the next pass comes at once.
extern "C" unsigned int sleep(unsigned int seconds) {
  simkernel::pf::State& s = simkernel::pf::state();
  if (!s.active) {
    static const auto real = reinterpret_cast<RealSleep>(dlsym(RTLD_NEXT, "sleep"));
    return real(seconds);
  }
  simkernel::pf::log_line("sleep " + std::to_string(seconds));
  if (s.pass + 1 < s.scenario.passes.size()) {
    ++s.pass;
    return 0;
  }
  raise(SIGINT);
  return 0;
}

#pragma once
/// The scenario of the simulated "/dev/pf": what the kernel holds in each pass and which
/// requests fail. The file format is described at the top of pf_device.cpp.

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace simkernel::pf {

struct Curve {
  std::uint64_t m1 = 0;
  std::uint32_t d = 0;
  std::uint64_t m2 = 0;
};

/// Counters of one queue; the device writes them where the entry's scheduler keeps them.
struct QueueCounters {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t drop_packets = 0;
  std::uint64_t drop_bytes = 0;
  std::uint32_t qlength = 0;
  std::uint32_t qlimit = 0;
};

struct AltqEntry {
  std::string ifname;
  std::string qname;
  std::string parent;
  std::uint8_t scheduler = 0;
  std::uint32_t tbrsize = 0;
  std::uint64_t ifbandwidth = 0;
  std::uint64_t bandwidth = 0;
  std::uint8_t priority = 1;
  bool removed = false;
  std::uint16_t qlimit = 50;
  Curve realtime;
  Curve linkshare;
  Curve upperlimit;
  std::uint32_t hfsc_flags = 0;
  std::uint32_t qid = 0;
  QueueCounters counters;
};

struct FlatEntry {
  std::string qname;
  std::string ifname;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t drop_packets = 0;
  std::uint64_t drop_bytes = 0;
  std::uint16_t qlength = 0;
  std::uint64_t time_ms = 0;
};

struct Pass {
  std::uint32_t ticket = 1;
  std::vector<AltqEntry> entries;
  std::vector<FlatEntry> flat;
};

enum class Call { open, getaltqs, getaltq, getqstats };

/// The `nth` call of a kind (counted from 1 over the whole run) fails with `error`.
struct Fault {
  Call call;
  unsigned long nth;
  int error;
};

struct Scenario {
  std::vector<Pass> passes;
  std::vector<Fault> faults;
};

/// Reads a scenario; on a malformed line returns false with "line N: what is wrong" in *problem.
bool parse_scenario(std::istream& in, Scenario* scenario, std::string* problem);

/// The symbolic name of an errno value the scenarios use ("EBUSY"), or its number.
std::string errno_name(int error);

}  // namespace simkernel::pf

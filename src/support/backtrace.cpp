#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/report.hpp"

namespace quillfen::support {

namespace {

/// Frames of the report and fault machinery itself (and a sanitizer's interceptor of
/// backtrace()), which start every captured stack and say nothing about the error.
bool is_machinery_frame(void* address) {
  Dl_info info{};
  if (::dladdr(static_cast<char*>(address) - 1, &info) == 0 || info.dli_sname == nullptr)
    return false;
  const std::string_view name(info.dli_sname);
  return name.starts_with("_ZN8quillfen7support") || name.find("backtrace") != name.npos;
}

}  // namespace

std::shared_ptr<const Backtrace> capture_backtrace(int skip) {
  auto trace = std::make_shared<Backtrace>();
  trace->frames.resize(128);
  const int n = ::backtrace(trace->frames.data(), static_cast<int>(trace->frames.size()));
  trace->frames.resize(static_cast<std::size_t>(n));
  // This function's own frame goes too; inlining can merge the others, so they are also
  // recognised by name.
  auto first = trace->frames.begin() + std::min(n, skip + 1);
  while (first != trace->frames.end() && is_machinery_frame(*first)) ++first;
  trace->frames.erase(trace->frames.begin(), first);
  return trace;
}

void append_backtrace(std::string& out, const Backtrace& backtrace) {
  char line[64];
  for (std::size_t i = 0; i < backtrace.frames.size(); ++i) {
    // Each frame is a return address; the call itself is the byte before it, which stays
    // inside the caller even when a call to a noreturn function ends it.
    void* address = static_cast<char*>(backtrace.frames[i]) - 1;
    std::snprintf(line, sizeof line, "%4zu: ", i);
    out += line;
    Dl_info info{};
    if (::dladdr(address, &info) != 0 && info.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      out += status == 0 && demangled ? demangled : info.dli_sname;
      std::free(demangled);
    } else if (info.dli_fname != nullptr) {
      const auto offset =
          static_cast<const char*>(address) - static_cast<const char*>(info.dli_fbase);
      std::snprintf(line, sizeof line, "+0x%tx", offset);
      out += info.dli_fname;
      out += line;
    } else {
      std::snprintf(line, sizeof line, "%p", address);
      out += line;
    }
    out += '\n';
  }
}

}  // namespace quillfen::support

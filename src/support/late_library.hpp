#pragma once
/// A shared library that a program opens at its first use instead of having the dynamic
/// loader map and relocate it at every start: for libraries that only a rare road needs.
///
///   void* library() {
///     static const support::LateLibrary library("libidn2.so.0");
///     return library.handle();
///   }

namespace quillfen::support {

class LateLibrary {
 public:
  /// Opens the library `soname`. When it cannot be opened, says so on standard error in the
  /// dynamic loader's own wording, as when a program cannot start for want of a library.
  explicit LateLibrary(const char* soname);
  LateLibrary(const LateLibrary&) = delete;
  LateLibrary& operator=(const LateLibrary&) = delete;

  /// The library's handle; none when it could not be opened.
  void* handle() const { return handle_; }

  /// The library's function `name`, as the type of `self` (a forwarder of ours declared by
  /// the library's own header, which so checks the type); none without the library or the
  /// function.
  template <class F>
  F* function(F* /*self*/, const char* name) const {
    return reinterpret_cast<F*>(symbol(name));
  }

 private:
  void* symbol(const char* name) const;
  void* handle_;
};

}  // namespace quillfen::support

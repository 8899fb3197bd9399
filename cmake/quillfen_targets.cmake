# Target helpers shared by every folder.

set(QUILLFEN_WARNINGS -Wall -Wextra -Werror)

# quillfen_cxx_target(target): warnings and, in the sanitizer build, ASan + UBSan.
function(quillfen_cxx_target target)
  target_compile_options(${target} PRIVATE ${QUILLFEN_WARNINGS})
  # g++ 12 pairs the coroutine frames' own operator delete with the global operator new when it
  # inlines them (Asio's awaitables at -O2), and warns about a mismatch that is not there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(QUILLFEN_SANITIZE OR QUILLFEN_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all
                                             -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(QUILLFEN_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# quillfen_library(name [STATIC|SHARED] sources...): a library of the project, built with its
# warnings and flags.
function(quillfen_library name)
  add_library(${name} ${ARGN})
  quillfen_cxx_target(${name})
endfunction()

# quillfen_executable(name sources...): a program of the project, built with its warnings and flags.
function(quillfen_executable name)
  add_executable(${name} ${ARGN})
  quillfen_cxx_target(${name})
endfunction()

# quillfen_c_only_target(target): C++ source that must run on the C library alone: no exceptions,
# no RTTI, linked by the C driver so that any use of libstdc++ fails at link time. Never
# sanitized: the sanitizer runtimes would add libraries and break preloading.
function(quillfen_c_only_target target)
  target_compile_options(${target} PRIVATE ${QUILLFEN_WARNINGS} -fno-exceptions -fno-rtti
                                           -fno-asynchronous-unwind-tables -fno-threadsafe-statics)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
endfunction()

# quillfen_test(target sources...): a GoogleTest program registered with CTest.
function(quillfen_test target)
  quillfen_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# quillfen_fuzz_target(name sources...): a libFuzzer program, put in <build>/fuzz/ where
# scripts/test finds it; seeds go in fuzz/corpus/<name>/.
function(quillfen_fuzz_target name)
  quillfen_executable(${name} ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()


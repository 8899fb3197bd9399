#pragma once
/// The requests on "/dev/pf", whose failure ends the program.

namespace quillfen::vestrel {

/// Status of a program ended by a failed call; the shell reads a failing call's -1 as 255.
constexpr int exit_call_failed = 255;

/// ioctl(2) that ends the program when `request` fails: a warning naming it (`name`), then
/// `note` as a line of standard output when there is one, then exit_call_failed. What was
/// already printed stays.
void xioctl(int dev, unsigned long request, void* arg, const char* name,
            const char* note = nullptr);

}  // namespace quillfen::vestrel

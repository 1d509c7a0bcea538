/*
 * Asks the operating system about standard output and writes to its descriptor, looping until the
 * text is used up or a write fails.
 */
#include "core/report/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace tarvo::report {

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

std::optional<size_t> stdout_columns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

int write_stdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take only part of the text; the next round resumes at the first unwritten byte.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace tarvo::report

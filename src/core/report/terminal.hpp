#pragma once
// What the report needs of the process's standard output: whether it is a terminal, how wide the
// terminal is, and a way to write to it directly, past any buffering of the embedding program.
#include <optional>
#include <string_view>

namespace tarvo::report {

bool stdout_is_terminal();

// Columns of the terminal on standard output; nullopt when it cannot be determined (not a
// terminal, or a terminal that reports no size).
std::optional<size_t> stdout_columns();

// Writes all of `text` to file descriptor 1; 0 on success, else the errno of the failed write.
int write_stdout(std::string_view text);

}  // namespace tarvo::report

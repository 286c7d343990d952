#pragma once
// What the program takes from its process: arguments, environment, id and clock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::ctl {

// Arguments without argument 0, as UTF-8; an error when one is not valid Unicode.
Result<std::vector<std::string>> command_line_arguments(int argc, char** argv);

// The variable's value as UTF-8; nothing when it is unset or not valid Unicode.
std::optional<std::string> environment_variable(std::string_view name);

// Output bytes go out unchanged (no newline translation).
void prepare_standard_streams();

unsigned long long current_process_id();

// Nanoseconds since the UNIX epoch; 0 for a clock before 1970.
unsigned long long unix_time_nanoseconds();

}  // namespace tw::ctl

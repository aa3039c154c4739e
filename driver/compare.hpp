// The comparison driver behind `secompare`: two SE files in, the energy distribution distance on
// the console and in a result file named after the two inputs.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace se {

// The result file of a comparison: D + stem(first) + "-" + stem(second) + ".txt", where D is the
// first name's directory part (through its last '/') and stem is a name's last path component
// up to its first '.'.
std::string result_file_name(std::string_view first, std::string_view second);

// The whole run of `secompare` with the given arguments (program name excluded): names from the
// two arguments or from the two prompts on `in`, summaries and result lines on standard output.
// Returns the exit status; a file that cannot be opened ends the process with status 1.
int run_comparison(int argc, const char* const* argv, std::FILE* in = stdin);

}  // namespace se

// The comparison driver behind `secompare`: two SE files in, the energy distribution distance on
// the console and in a result file named after the two inputs.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <secompare/error.hpp>

namespace se {

// End of input at a prompt, before a file name.
class EndOfInput : public Error {
 public:
  using Error::Error;
};

// The result file could be opened but not written or closed (e.g. disk full).
class ResultWriteError : public FileError {
 public:
  using FileError::FileError;
};

// The result file's name is one of the two inputs (another name of it); what() names both.
class ResultIsInput : public Error {
 public:
  using Error::Error;
};

// The result file of a comparison: D + stem(first) + "-" + stem(second) + ".txt", where D is the
// first name's directory part (through its last '/') and stem is a name's last path component
// up to its first '.'.
std::string result_file_name(std::string_view first, std::string_view second);

// The whole run of `secompare` with the given arguments (program name excluded): names from the
// two arguments or from the two prompts on `in`, summaries and result lines on standard output.
// A file that cannot be opened (an SE file, or the result file) has its "cannot open this file."
// line written and throws FileError; a result file that cannot be written throws
// ResultWriteError; a result file that would be an input throws ResultIsInput before anything is
// read; end of input at a prompt throws EndOfInput; SIGINT/SIGTERM while the result file is
// written throws out::Interrupted (the temporary file removed). The program maps them to its
// messages and exit statuses.
void run_comparison(int argc, const char* const* argv, std::FILE* in = stdin);

}  // namespace se

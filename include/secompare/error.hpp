// The one failure mechanism of the secompare libraries: every error they report is an exception
// derived from se::Error (itself a std::runtime_error). Memory that cannot be obtained is still
// std::bad_alloc. The libraries never print and never end the process; the programs map each
// kind of error to their message and exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace se {

// Base of every error the libraries throw.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file that cannot be opened or read (a directory included). what() is "PATH: REASON".
class FileError : public Error {
 public:
  FileError(std::string path, std::string reason)
      : Error(path + ": " + reason), path_(std::move(path)), reason_(std::move(reason)) {}
  const std::string& path() const noexcept { return path_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

// An argument that breaks a documented precondition (zero grid cells, a point array whose size
// is not a multiple of 3, spans of different sizes, ...). Nothing has been computed.
class InvalidArgument : public Error {
 public:
  using Error::Error;
};

}  // namespace se

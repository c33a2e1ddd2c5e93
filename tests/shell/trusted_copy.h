// A program that opens the window, copied with its window module into a private folder.
// As root the program takes the module only from a folder nobody else can write, and a
// checkout may lie under one that everybody can (/tmp, mode 1777): the copies live in a
// temporary folder that root trusts (base::TempDir: /run/kelvo-test), so the window tests
// pass wherever the build lies.
#pragma once

#include <filesystem>
#include <string>

#include "base/files.h"

namespace shelltest {

class TrustedCopy {
 public:
  // `program` and the libkelvo_window.so beside it.
  explicit TrustedCopy(const std::string& program) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string name = base::baseName(program);
    program_ = dir_.file(name);
    fs::copy_file(program, program_, ec);
    if (ec) {
      error_ = "copy " + program + ": " + ec.message();
      return;
    }
    std::string module = base::joinPath(base::dirName(program), "libkelvo_window.so");
    fs::copy_file(module, dir_.file("libkelvo_window.so"), ec);
    if (ec) error_ = "copy " + module + ": " + ec.message();
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& program() const { return program_; }

 private:
  base::TempDir dir_;
  std::string program_;
  std::string error_;
};

}  // namespace shelltest

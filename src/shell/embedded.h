// The front-end files compiled into the program by embed_assets.cmake.
#pragma once

#include <cstddef>
#include <vector>

namespace shell::embedded {

struct File {
  const char* path;  // "/index.html"
  const char* data;
  std::size_t size;
};

const std::vector<File>& files();

}  // namespace shell::embedded

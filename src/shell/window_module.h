// The desktop window lives in a module of its own (libkelvo_window.so on Linux), so that a
// headless run never maps GTK and WebKit. The program loads it only when a window is to
// open; this is the one entry point the module exports.
#pragma once

#include <cstddef>
#include <vector>

#include "base/error.h"
#include "shell/shell.h"

namespace shell {

// The program and the module are built together; a module from another build is refused
// rather than called with objects of another layout.
inline constexpr int kWindowModuleVersion = 1;
inline constexpr std::size_t kWindowModuleLayout =
    sizeof(WindowOptions) ^ (sizeof(Hooks) << 8) ^ (sizeof(Binding) << 16) ^ (sizeof(Asset) << 24) ^
    (sizeof(base::Result<void>) << 32);

struct WindowModule {
  int version = 0;
  std::size_t layout = 0;
  bool (*displayAvailable)() = nullptr;
  base::Result<void> (*runDesktop)(const WindowOptions& window, const std::vector<Binding>& bindings,
                                   const Hooks& hooks, const std::vector<Asset>& assets) = nullptr;
};

}  // namespace shell

// The module's exported symbol.
#define KELVO_WINDOW_MODULE_ENTRY "kelvo_window_module"
extern "C" const shell::WindowModule* kelvo_window_module();

/*
 * Builds a module's path from the running executable's directory, loads it and looks up one C
 * symbol; each step that fails ends in an error with the same prefix.
 */
#include "libs/port/module/module.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "libs/port/process/process.h"

namespace port {

std::string module_file(std::string_view name) { return fmt::format("libvantorel_{}.so", name); }

Result<void*> load_module_entry(std::string_view name, const char* entry) {
  auto exe = current_executable();
  if (!exe) return qmz_common::fail(fmt::format("cannot load the {} module: {}", name, exe.error().message()));
  // Replaces the executable's own file name: a program in /opt/a asking for "icu" loads
  // /opt/a/libvantorel_icu.so.
  const auto path = exe->parent_path() / module_file(name);
  auto failed = [&](std::string_view reason) {
    return qmz_common::fail(fmt::format("cannot load the {} module: {}", name, reason));
  };
  // Never unloaded: what it made lives as long as the process.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW binds functions at load, so an unresolved one fails here and not at its first call.
  if (!handle) {
    // dlerror() clears its message when read, so it is called once and the result kept.
    const char* reason = ::dlerror();  // names the file
    return failed(reason ? std::string(reason) : path.string());
  }
  void* symbol = ::dlsym(handle, entry);
  if (!symbol) return failed(fmt::format("{}: no entry {}", path.string(), entry));
  return symbol;
}

}  // namespace port

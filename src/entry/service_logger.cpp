/*
 * Works out the level filter and sets up the process's file logger once. init_service_logger
 * builds the directory, takes the filter from service_log_spec and the file's base name from
 * argument 0, then installs the sink, behind a background writer if asked. If there is no
 * directory or the file sink does not open, the handle stays empty.
 */
#include "src/entry/service_logger.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "libs/port/process/process.h"
#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/async_sink.h"
#include "libs/qmz_common/src/log/file_sink.h"

namespace libvantorel {

namespace log = qmz_common::log;

log::LogSpec service_log_spec() {
  const char* env = std::getenv(kLogSpecEnv);
  if (env != nullptr && qmz_common::is_valid_utf8(env)) {
    if (auto levels = log::LogSpec::parse(env)) return *levels;
  }
  // The result is used unchecked, so kDefaultLogSpec must always parse.
  return *log::LogSpec::parse(kDefaultLogSpec);
}

namespace {

// The file name without extension of the program path in argument 0.
std::string program_base_name() {
  auto args = port::process_arguments();
  if (!args || args->empty()) return "service";
  const std::string stem = std::filesystem::path((*args)[0]).stem().string();
  return stem.empty() ? std::string("service") : stem;
}

}  // namespace

std::optional<LoggerHandle> init_service_logger(std::string_view name, bool async) {
  static std::once_flag once;
  std::optional<LoggerHandle> handle;
  // A plain return from the lambda also uses up the flag, so a set-up that failed is not tried
  // again by a later call.
  std::call_once(once, [&] {
    std::filesystem::path dir = qmz_common::config::log_path();
    if (!name.empty()) dir /= std::string(name);
    if (dir.empty()) return;
    const log::LogSpec levels = service_log_spec();
    log::FileSinkOptions options;
    options.directory = dir;
    options.base_name = program_base_name();
    auto file = log::FileSink::open(std::move(options));
    if (!file) return;
    std::shared_ptr<log::Sink> sink = *file;
    if (async) sink = std::make_shared<log::AsyncSink>(std::move(sink));
    log::install(levels, {sink});
    handle = LoggerHandle{sink};
  });
  return handle;
}

}  // namespace libvantorel

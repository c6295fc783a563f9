/*
 * Turns a property list into a JobSpec and answers the two questions asked of a job later: whether
 * it may load in a kind of session, and whether it restarts after ending. Small readers return an
 * empty optional when a node is missing or of another type, and parse_job turns that into an error
 * naming the file and the key. Absent optional keys leave the JobSpec defaults standing. Parsing
 * stops at the first problem, so a caller never receives a half-filled job.
 */
#include "libs/port/launchd/job.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace port::launchd {

namespace {

using qmz_common::ErrorKind;
using qmz_common::fail;
using qmz_common::Result;

// Lets unique_ptr free the whole tree on every return path of parse_job.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};

std::optional<std::string> string_of(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* s = nullptr;
  plist_get_string_val(node, &s);
  std::string v = s ? s : "";
  // libplist hands out an allocated copy of the string, which belongs to the caller.
  std::free(s);
  return v;
}

std::optional<bool> bool_of(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t b = 0;
  plist_get_bool_val(node, &b);
  return b != 0;
}

// One element that is not a string rejects the entire array, so no argument is dropped silently.
std::optional<std::vector<std::string>> strings_of(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_ARRAY) return std::nullopt;
  std::vector<std::string> out;
  for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
    auto s = string_of(plist_array_get_item(node, i));
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

}  // namespace

// An absent list allows every kind, while a present but empty one allows none.
bool JobSpec::allows_session(const std::string& kind) const {
  return !session_types || std::find(session_types->begin(), session_types->end(), kind) != session_types->end();
}

bool JobSpec::restarts_after(bool exited, int code) const {
  // A job ended by a signal has exited false and so counts as a failure, whatever the code is.
  const bool success = exited && code == 0;
  switch (keep_alive) {
    case KeepAlive::Always: return true;
    case KeepAlive::AfterSuccess: return success;
    case KeepAlive::AfterFailure: return !success;
    case KeepAlive::No: return false;
  }
  return false;
}

Result<JobSpec> parse_job(const std::string& data, const std::string& path) {
  plist_t raw = nullptr;
  // Data of 16 MiB or more is not parsed at all; the root then stays null and gets the same error
  // as malformed text. The limit also keeps the size within the 32-bit parameter.
  if (data.size() < (1u << 24)) plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &raw);
  std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree> root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
    return fail(ErrorKind::InvalidData, path + ": not a property list with a dictionary");
  // The nodes returned belong to root and are valid only while it lives; a missing key gives null.
  const auto item = [&](const char* key) { return plist_dict_get_item(root.get(), key); };
  const auto wrong = [&](const char* key) {
    return fail(ErrorKind::InvalidData, fmt::format("{}: {} has the wrong type", path, key));
  };

  JobSpec job;
  auto label = string_of(item("Label"));
  if (!label || label->empty()) return fail(ErrorKind::InvalidData, path + ": no Label");
  job.label = *label;
  auto args = strings_of(item("ProgramArguments"));
  if (!args || args->empty()) return fail(ErrorKind::InvalidData, path + ": no ProgramArguments");
  if ((*args)[0].empty() || (*args)[0][0] != '/')
    return fail(ErrorKind::InvalidData, path + ": the program must be an absolute path");
  job.program_arguments = *args;
  if (auto n = item("WorkingDirectory")) {
    auto v = string_of(n);
    if (!v) return wrong("WorkingDirectory");
    job.working_directory = *v;
  }
  if (auto n = item("RunAtLoad")) {
    auto v = bool_of(n);
    if (!v) return wrong("RunAtLoad");
    job.run_at_load = *v;
  }
  if (auto n = item("KeepAlive")) {
    // A boolean decides outright. In a dictionary only SuccessfulExit is read: true restarts after
    // success, false after failure, and a dictionary without it leaves KeepAlive::No.
    if (auto v = bool_of(n)) {
      job.keep_alive = *v ? KeepAlive::Always : KeepAlive::No;
    } else if (plist_get_node_type(n) == PLIST_DICT) {
      if (auto s = plist_dict_get_item(n, "SuccessfulExit")) {
        auto b = bool_of(s);
        if (!b) return wrong("KeepAlive");
        job.keep_alive = *b ? KeepAlive::AfterSuccess : KeepAlive::AfterFailure;
      }
    } else {
      return wrong("KeepAlive");
    }
  }
  if (auto n = item("ThrottleInterval")) {
    if (plist_get_node_type(n) != PLIST_UINT) return wrong("ThrottleInterval");
    uint64_t v = 0;
    plist_get_uint_val(n, &v);
    // Capped before the narrowing to int: 100000 becomes 86400, one day in seconds.
    job.throttle_interval = static_cast<int>(std::min<uint64_t>(v, 86400));
  }
  // Pairs each key with a pointer to the member it fills, so both output paths share the same type
  // check.
  for (auto [key, field] : {std::pair{"StandardOutPath", &job.stdout_path}, {"StandardErrorPath", &job.stderr_path}}) {
    if (auto n = item(key)) {
      auto v = string_of(n);
      if (!v) return wrong(key);
      *field = *v;
    }
  }
  if (auto n = item("LimitLoadToSessionType")) {
    // A single string is stored as a list of one, so allows_session handles one form only.
    if (auto one = string_of(n)) {
      job.session_types = std::vector<std::string>{*one};
    } else if (auto many = strings_of(n)) {
      job.session_types = *many;
    } else {
      return wrong("LimitLoadToSessionType");
    }
  }
  return job;
}

Result<JobSpec> read_job_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Relies on errno still holding the reason the stream failed to open, so nothing may come
  // between the two.
  if (!in) return fail(qmz_common::Error::kind_of_errno(errno), fmt::format("{}: {}", path, std::strerror(errno)));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_job(data, path);
}

}  // namespace port::launchd

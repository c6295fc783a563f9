/*
 * Turns the embedded templates into the two property lists for the current application name and
 * puts them in place. Each text goes through a lookup, a UTF-8 check and the substitution of names
 * with XML escaping, and both must succeed before the first write. The files then replace the old
 * ones one after the other, each through a temporary file, so a failure at the second leaves the
 * new daemon list beside the old agent list.
 */
#include "src/platform/macos/launchd_plists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cerrno>

#include "libs/port/fd/fd.h"
#include "libs/port/fs/fs.h"
#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/unicode/unicode.h"
#include "src/platform/macos/platform.h"
#include "src/platform/macos/resources.h"

namespace libvantorel::platform::macos {

namespace {

using qmz_common::ErrorKind;
using qmz_common::fail;

constexpr std::string_view kLog = "libvantorel::platform::macos";

// The search goes on behind each hit in the source text, so an inserted value is not searched
// again within the same call. `from` must not be empty: it would be found at the same place
// without end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

// Quotes stay as they are, because the values go into element text, where only markup characters
// matter, and not into attributes.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// A template's text, rewritten for the application; the errors name the template.
qmz_common::Result<std::string> prepared(std::string_view name) {
  auto contents = embedded_resource(name);
  if (!contents) return fail(ErrorKind::NotFound, fmt::format("{} not found in embedded resources", name));
  const std::string_view text(reinterpret_cast<const char*>(contents->data()), contents->size());
  if (!qmz_common::is_valid_utf8(text)) return fail(ErrorKind::InvalidData, fmt::format("Failed to read {}", name));
  return correct_app_name(text, main_bundle_identifier(), true);
}

}  // namespace

std::string unicode_lower(std::string_view text) { return qmz_common::unicode::lower(text); }

std::string correct_app_name(std::string_view tmpl, const std::optional<std::string>& bundle_id,
                             bool xml_text) {
  const auto value = [&](std::string_view v) { return xml_text ? xml_escaped(v) : std::string(v); };
  std::string text(tmpl);
  // The identifier must come first, since it contains "vantorel": after the next step it would no
  // longer be found. Without a bundle identifier that next step turns it into "com.quendal.acme"
  // for the name "Acme".
  if (bundle_id) text = replace_all(text, "com.quendal.vantorel", value(*bundle_id));
  text = replace_all(text, "vantorel", value(unicode_lower(qmz_common::config::app_name())));
  text = replace_all(text, "Vantorel", value(qmz_common::config::app_name()));
  return text;
}

std::string correct_app_name(std::string_view tmpl) {
  return correct_app_name(tmpl, main_bundle_identifier(), false);
}

qmz_common::Result<> write_file_atomically(const std::string& path, std::span<const unsigned char> contents) {
  // The temporary file lies in the target's directory, so the rename stays within one file system.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  port::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  // The error is passed in ready made, so errno has been read before the close and the unlink can
  // change it.
  const auto failed = [&](qmz_common::Error e) -> qmz_common::Result<> {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (!fd) return failed(qmz_common::Error::from_errno(errno, tmp));
  // The umask may have narrowed the mode given to open; fchmod sets it regardless.
  if (::fchmod(fd.get(), 0644) != 0) return failed(qmz_common::Error::from_errno(errno, tmp));
  // A write may take only part of the data: after 4 of 10 bytes the next one starts at offset 4
  // with 6 to go.
  for (std::size_t done = 0; done < contents.size();) {
    const ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(qmz_common::Error::from_errno(errno, tmp));
    if (n == 0) return failed(qmz_common::Error(ErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the device before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (auto synced = port::full_sync(fd.get()); !synced) return failed(synced.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(qmz_common::Error::from_errno(errno, path));
  fd.reset();
  return {};
}

qmz_common::Result<> write_plists() {
  const std::string name = qmz_common::config::app_name();
  const std::string daemon_path = fmt::format("/Library/LaunchDaemons/com.quendal.{}_service.plist", name);
  const std::string agent_path = fmt::format("/Library/LaunchAgents/com.quendal.{}_server.plist", name);
  auto daemon = prepared("daemon.plist");
  if (!daemon) return std::unexpected(daemon.error());
  auto agent = prepared("agent.plist");
  if (!agent) return std::unexpected(agent.error());
  const auto bytes = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  if (auto written = write_file_atomically(daemon_path, bytes(*daemon)); !written) return written;
  if (auto written = write_file_atomically(agent_path, bytes(*agent)); !written) return written;
  LOG_INFO(kLog, "[write-plists] Wrote daemon and agent plists");
  return {};
}

}  // namespace libvantorel::platform::macos

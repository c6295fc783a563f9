// The verified download of an update image: a file at the destination D is only ever
// reported as success when it has exactly the expected size and SHA-256. A regular
// file already at D that passes is used as it is; anything else at D that is a file
// or a link is removed (a link itself, never its target), and a directory, socket or
// device there is refused. The body is streamed through one 8192-byte buffer into a
// hidden temporary file beside D (".NAME.PID.RANDOM.download", created exclusively,
// mode 0666 before the umask), at most size + 1 bytes of it, hashed in a second pass
// over the open file, and renamed over D. Every failure after the temporary file was
// made removes it again. Log target "libvantorel::updater::download".
//
// The request itself goes through the caller's `UpdateGet` (the strict HTTPS client's,
// or a test's), which hands back the status and a reader of the body. An image can take
// minutes to arrive, so the image's GET has a 30-second connect time-out and a pace
// bound by its size (update_request.h: under 1 KiB a second over 30 seconds ends it,
// and so do 300 seconds plus the size at 64 KiB a second); the size + 1 limit bounds
// the bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "libs/qmz_common/src/error/error.h"
#include "src/updater/update_request/update_request.h"

namespace libvantorel::updater {

// Makes a verified file of `size` bytes and digest `sha256` (white space around it
// ignored, either letter case) exist at `dest`, requesting `url` through `get` only
// when the file at `dest` is not one already.
Result<> download_update_file_from(const UpdateGet& get, std::string_view url,
                                   const std::filesystem::path& dest, std::uint64_t size,
                                   std::string_view sha256);

// The same through the strict HTTPS client, with the image's time-outs.
Result<> download_update_file(std::string_view url, const std::filesystem::path& dest, std::uint64_t size,
                              std::string_view sha256);

// The SHA-256 of an open file against `expected`; `path` names the file in messages.
Result<> verify_file_sha256(int fd, const std::filesystem::path& path, std::string_view expected);

// Removes a regular file or a link (the link itself) at `path`; nothing there is
// success, anything else there is refused.
Result<> remove_update_cache_file(const std::filesystem::path& path);

// Removes a file; a failure other than its absence is only logged.
void remove_update_file(const std::filesystem::path& path);

}  // namespace libvantorel::updater

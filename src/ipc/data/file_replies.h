// Replies of a file-reading job, each a Data variant with named fields: the job's
// start, one block, the end of a file, a read error, a file's digest data, and the
// files found under a path. The bytes of a FileBlockFromCM block never travel in
// JSON: they are not written, and a read one is empty.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "libs/qmz_common/src/bytes/bytes.h"
#include "libs/qmz_common/src/json/codec.h"

namespace libvantorel::ipc {

namespace json = qmz_common::json;

// Bytes, or the text of the error that prevented them.
using BytesOrError = std::expected<std::vector<std::uint8_t>, std::string>;

struct ReadJobInitResult {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  BytesOrError result;
  bool operator==(const ReadJobInitResult&) const = default;
};
struct FileBlockFromCM {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool compressed = false;
  std::int32_t conn_id = 0;
  qmz_common::Bytes data;  // in-process only
  bool operator==(const FileBlockFromCM&) const = default;
};
struct FileReadDone {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::int32_t conn_id = 0;
  bool operator==(const FileReadDone&) const = default;
};
struct FileReadError {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  std::int32_t conn_id = 0;
  bool operator==(const FileReadError&) const = default;
};
struct FileDigestFromCM {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint64_t last_modified = 0;
  std::uint64_t file_size = 0;
  bool is_resume = false;
  std::int32_t conn_id = 0;
  bool operator==(const FileDigestFromCM&) const = default;
};
struct AllFilesResult {
  std::int32_t id = 0;
  std::int32_t conn_id = 0;
  std::string path;
  BytesOrError result;
  bool operator==(const AllFilesResult&) const = default;
};

constexpr auto json_record(const ReadJobInitResult*) {
  using T = ReadJobInitResult;
  return json::record("ReadJobInitResult", json::field("id", &T::id),
                      json::field("file_num", &T::file_num),
                      json::field("include_hidden", &T::include_hidden),
                      json::field("conn_id", &T::conn_id), json::field("result", &T::result));
}
constexpr auto json_record(const FileBlockFromCM*) {
  using T = FileBlockFromCM;
  return json::record("FileBlockFromCM", json::field("id", &T::id),
                      json::field("file_num", &T::file_num),
                      json::field("compressed", &T::compressed),
                      json::field("conn_id", &T::conn_id));
}
constexpr auto json_record(const FileReadDone*) {
  using T = FileReadDone;
  return json::record("FileReadDone", json::field("id", &T::id),
                      json::field("file_num", &T::file_num), json::field("conn_id", &T::conn_id));
}
constexpr auto json_record(const FileReadError*) {
  using T = FileReadError;
  return json::record("FileReadError", json::field("id", &T::id),
                      json::field("file_num", &T::file_num), json::field("err", &T::err),
                      json::field("conn_id", &T::conn_id));
}
constexpr auto json_record(const FileDigestFromCM*) {
  using T = FileDigestFromCM;
  return json::record("FileDigestFromCM", json::field("id", &T::id),
                      json::field("file_num", &T::file_num),
                      json::field("last_modified", &T::last_modified),
                      json::field("file_size", &T::file_size),
                      json::field("is_resume", &T::is_resume), json::field("conn_id", &T::conn_id));
}
constexpr auto json_record(const AllFilesResult*) {
  using T = AllFilesResult;
  return json::record("AllFilesResult", json::field("id", &T::id),
                      json::field("conn_id", &T::conn_id), json::field("path", &T::path),
                      json::field("result", &T::result));
}

}  // namespace libvantorel::ipc

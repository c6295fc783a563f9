// The file-system requests of the Data variant FS: listings, directory and file
// changes, block-wise writing and reading, confirmation and digest steps. Written
// {"t": name, "c": {fields in declaration order}}; SendConfirm carries a byte list.
// Every field is required when read. The block of WriteBlock is written as an array
// of numbers and read from such an array or from a string (its UTF-8 bytes).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "libs/qmz_common/src/json/codec.h"

namespace libvantorel::ipc {

namespace json = qmz_common::json;

namespace fs {

// Block bytes: an array of numbers 0 to 255, or a string taken as its bytes.
struct BlockBytes {
  // Writing uses a single shape, so a block that arrived as a string goes out again as numbers:
  // "AB" read in becomes [65,66] when written.
  static void write(std::string& out, const std::vector<std::uint8_t>& v) {
    json::write_array(out, v);
  }
  // Both input shapes fill `out` with the same bytes: [72,105] and "Hi" each give 72, 105.
  // Characters outside ASCII give more than one byte, so "é" arrives as the two bytes 195, 169.
  static json::Status read(json::ValueRef in, std::vector<std::uint8_t>& out);
};

// Has the same two fields as ReadDir, so once written only the case name tells the two apart.
// Neither carries an id, unlike the other records here.
struct ReadEmptyDirs {
  std::string dir;
  // The initialisers give a default-constructed record definite values. They do not stand in for
  // keys absent from a message, since reading requires each field.
  bool include_hidden = false;
  // The defaulted comparison goes member by member, so a field added to the struct takes part in
  // equality without a change here.
  bool operator==(const ReadEmptyDirs&) const = default;
};
struct ReadDir {
  std::string dir;
  bool include_hidden = false;
  bool operator==(const ReadDir&) const = default;
};
struct RemoveDir {
  std::string path;
  std::int32_t id = 0;
  bool recursive = false;
  bool operator==(const RemoveDir&) const = default;
};
struct RemoveFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool operator==(const RemoveFile&) const = default;
};
struct CreateDir {
  std::string path;
  std::int32_t id = 0;
  bool operator==(const CreateDir&) const = default;
};
struct NewWrite {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  // A vector keeps the order of the entries and also keeps duplicate names; nothing in the record
  // rejects them.
  std::vector<std::pair<std::string, std::uint64_t>> files;  // name and size
  bool overwrite_detection = false;
  // A separate field that nothing here ties to the sizes in `files`, so whoever fills the record
  // sets both. At 64 bits it holds totals such as 5000000000, which a 32-bit count could not.
  std::uint64_t total_size = 0;
  std::int32_t conn_id = 0;
  bool operator==(const NewWrite&) const = default;
};
struct CancelWrite {
  std::int32_t id = 0;
  bool operator==(const CancelWrite&) const = default;
};
struct WriteBlock {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  // The element type alone would select the ordinary list form; the record description below names
  // BlockBytes for this member to admit strings too.
  std::vector<std::uint8_t> data;
  // Travels with each block, so blocks of one transfer may differ in it. The codec moves `data` as
  // it stands whatever the flag says.
  bool compressed = false;
  bool operator==(const WriteBlock&) const = default;
};
struct WriteDone {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool operator==(const WriteDone&) const = default;
};
struct WriteError {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  bool operator==(const WriteError&) const = default;
};
struct WriteOffset {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  // Reaches 4294967295 at most, which is narrower than the 64-bit file sizes, so a byte position
  // in a large file may not fit.
  std::uint32_t offset_blk = 0;
  bool operator==(const WriteOffset&) const = default;
};
struct CheckDigest {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint64_t file_size = 0;
  std::uint64_t last_modified = 0;
  // Independent of is_resume: the record can express all four combinations of the two flags.
  bool is_upload = false;
  bool is_resume = false;
  bool operator==(const CheckDigest&) const = default;
};
// Here the id comes before the path, the reverse of the other records that hold both. Positional
// initialisation has to follow this order.
struct Rename {
  std::int32_t id = 0;
  std::string path;
  std::string new_name;
  bool operator==(const Rename&) const = default;
};
struct ReadFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  bool overwrite_detection = false;
  bool operator==(const ReadFile&) const = default;
};
// Needs conn_id besides the id, whereas CancelWrite is content with the id alone.
struct CancelRead {
  std::int32_t id = 0;
  std::int32_t conn_id = 0;
  bool operator==(const CancelRead&) const = default;
};
struct SendConfirmForRead {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool skip = false;
  // Required even when `skip` is true, because the two are plain fields and not alternatives.
  std::uint32_t offset_blk = 0;
  std::int32_t conn_id = 0;
  bool operator==(const SendConfirmForRead&) const = default;
};
struct ReadAllFiles {
  std::string path;
  std::int32_t id = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  bool operator==(const ReadAllFiles&) const = default;
};

using json::field;
using json::record;
// The pointer parameter is unnamed and unused: its type alone selects the overload, so no object
// is needed to obtain a description. The overloads stand in the namespace of their structs, where
// argument-dependent lookup finds them.
constexpr auto json_record(const ReadEmptyDirs*) {
  using T = ReadEmptyDirs;
  return record("ReadEmptyDirs", field("dir", &T::dir), field("include_hidden", &T::include_hidden));
}
constexpr auto json_record(const ReadDir*) {
  using T = ReadDir;
  return record("ReadDir", field("dir", &T::dir), field("include_hidden", &T::include_hidden));
}
constexpr auto json_record(const RemoveDir*) {
  using T = RemoveDir;
  return record("RemoveDir", field("path", &T::path), field("id", &T::id),
                field("recursive", &T::recursive));
}
constexpr auto json_record(const RemoveFile*) {
  using T = RemoveFile;
  return record("RemoveFile", field("path", &T::path), field("id", &T::id),
                field("file_num", &T::file_num));
}
constexpr auto json_record(const CreateDir*) {
  using T = CreateDir;
  return record("CreateDir", field("path", &T::path), field("id", &T::id));
}
constexpr auto json_record(const NewWrite*) {
  using T = NewWrite;
  // This list, not the struct, decides what is written and in which order. A member added to the
  // struct but left out here still compiles and still counts in operator==, yet its value is lost
  // in transit.
  return record("NewWrite", field("path", &T::path), field("id", &T::id),
                field("file_num", &T::file_num), field("files", &T::files),
                field("overwrite_detection", &T::overwrite_detection),
                field("total_size", &T::total_size), field("conn_id", &T::conn_id));
}
constexpr auto json_record(const CancelWrite*) {
  return record("CancelWrite", field("id", &CancelWrite::id));
}
constexpr auto json_record(const WriteBlock*) {
  using T = WriteBlock;
  // Naming BlockBytes replaces the default codec of the byte vector for this one field. Without it
  // `data` would be handled like the plain list of SendConfirm.
  return record("WriteBlock", field("id", &T::id), field("file_num", &T::file_num),
                field<BlockBytes>("data", &T::data), field("compressed", &T::compressed));
}
constexpr auto json_record(const WriteDone*) {
  using T = WriteDone;
  return record("WriteDone", field("id", &T::id), field("file_num", &T::file_num));
}
constexpr auto json_record(const WriteError*) {
  using T = WriteError;
  return record("WriteError", field("id", &T::id), field("file_num", &T::file_num),
                field("err", &T::err));
}
constexpr auto json_record(const WriteOffset*) {
  using T = WriteOffset;
  return record("WriteOffset", field("id", &T::id), field("file_num", &T::file_num),
                field("offset_blk", &T::offset_blk));
}
constexpr auto json_record(const CheckDigest*) {
  using T = CheckDigest;
  return record("CheckDigest", field("id", &T::id), field("file_num", &T::file_num),
                field("file_size", &T::file_size), field("last_modified", &T::last_modified),
                field("is_upload", &T::is_upload), field("is_resume", &T::is_resume));
}
constexpr auto json_record(const Rename*) {
  using T = Rename;
  return record("Rename", field("id", &T::id), field("path", &T::path),
                field("new_name", &T::new_name));
}
constexpr auto json_record(const ReadFile*) {
  using T = ReadFile;
  return record("ReadFile", field("path", &T::path), field("id", &T::id),
                field("file_num", &T::file_num), field("include_hidden", &T::include_hidden),
                field("conn_id", &T::conn_id),
                field("overwrite_detection", &T::overwrite_detection));
}
constexpr auto json_record(const CancelRead*) {
  using T = CancelRead;
  return record("CancelRead", field("id", &T::id), field("conn_id", &T::conn_id));
}
constexpr auto json_record(const SendConfirmForRead*) {
  using T = SendConfirmForRead;
  // The key strings are the wire names. Renaming a C++ member leaves the format as it is, while
  // changing a string here breaks the exchange with a peer that uses the old key.
  return record("SendConfirmForRead", field("id", &T::id), field("file_num", &T::file_num),
                field("skip", &T::skip), field("offset_blk", &T::offset_blk),
                field("conn_id", &T::conn_id));
}
constexpr auto json_record(const ReadAllFiles*) {
  using T = ReadAllFiles;
  return record("ReadAllFiles", field("path", &T::path), field("id", &T::id),
                field("include_hidden", &T::include_hidden), field("conn_id", &T::conn_id));
}

}  // namespace fs

// Each StructCase pairs a tag with a struct, and the same name is repeated in that struct's
// record() call, so the two are changed together. A cancel for id 7 reads
// {"t":"CancelWrite","c":{"id":7}}. SendConfirm has no struct, so its content is the bare list, as
// in {"t":"SendConfirm","c":[8,1]}. A new request needs a struct, its json_record overload and an
// entry here.
struct FS : json::AdjacentEnum<FS, "FS",  //
                               json::StructCase<"ReadEmptyDirs", fs::ReadEmptyDirs>,
                               json::StructCase<"ReadDir", fs::ReadDir>,
                               json::StructCase<"RemoveDir", fs::RemoveDir>,
                               json::StructCase<"RemoveFile", fs::RemoveFile>,
                               json::StructCase<"CreateDir", fs::CreateDir>,
                               json::StructCase<"NewWrite", fs::NewWrite>,
                               json::StructCase<"CancelWrite", fs::CancelWrite>,
                               json::StructCase<"WriteBlock", fs::WriteBlock>,
                               json::StructCase<"WriteDone", fs::WriteDone>,
                               json::StructCase<"WriteError", fs::WriteError>,
                               json::StructCase<"WriteOffset", fs::WriteOffset>,
                               json::StructCase<"CheckDigest", fs::CheckDigest>,
                               json::Case<"SendConfirm", std::vector<std::uint8_t>>,
                               json::StructCase<"Rename", fs::Rename>,
                               json::StructCase<"ReadFile", fs::ReadFile>,
                               json::StructCase<"CancelRead", fs::CancelRead>,
                               json::StructCase<"SendConfirmForRead", fs::SendConfirmForRead>,
                               json::StructCase<"ReadAllFiles", fs::ReadAllFiles>> {};

}  // namespace libvantorel::ipc

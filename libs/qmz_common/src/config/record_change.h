// How every saving setter changes a process-wide record: under the record's write
// lock the change is made on a copy, the copy is saved, and only a saved copy takes
// the record's place. After a failed save memory still holds what the file holds, so
// the same call again finds its change still to make and saves again, instead of
// reporting success for a value that never reached the file.
//
// A record that is dropped (the previous one after a save, or a copy that could not
// be saved or was not changed) passes through `discard` first, for wiping secrets.
#pragma once

#include <expected>
#include <utility>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/guarded.h"

namespace qmz_common::config {

struct DropRecord {
  template <class T>
  void operator()(T&) const noexcept {}
};

namespace detail {

template <class T, class Save, class Discard>
Result<bool> commit_saved(T& current, T& next, Save& save, Discard& discard) noexcept {
  Result<> saved = save(std::as_const(next));
  if (saved) std::swap(current, next);
  discard(next);
  if (!saved) return std::unexpected(saved.error());
  return true;
}

}  // namespace detail

// `change(T& copy)` changes the copy and answers whether it changed anything; nothing
// is saved when it did not. True: changed and saved; false: nothing to change; the
// save's error otherwise, with the record as it was.
template <class T, class Change, class Save, class Discard = DropRecord>
Result<bool> change_record(Guarded<T>& record, Change&& change, Save&& save,
                           Discard discard = {}) noexcept {
  return record.write([&](T& current) noexcept -> Result<bool> {
    T next = current;
    if (!change(next)) {
      discard(next);
      return false;
    }
    return detail::commit_saved(current, next, save, discard);
  });
}

// Replaces the whole record by `next` unless they are equal; answers as change_record.
template <class T, class Save, class Discard = DropRecord>
Result<bool> replace_record(Guarded<T>& record, T next, Save&& save, Discard discard = {}) noexcept {
  return record.write([&](T& current) noexcept -> Result<bool> {
    if (current == next) {
      discard(next);
      return false;
    }
    return detail::commit_saved(current, next, save, discard);
  });
}

// For setters that report only whether the save failed.
inline Result<> saved_or_error(const Result<bool>& changed) {
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace qmz_common::config

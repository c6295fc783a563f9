/*
 * Thin wrappers over two glibc allocator controls; both discard the call's result.
 */
#include "libs/port/memory/memory.h"

#include <malloc.h>

namespace port {

void release_free_memory() noexcept { ::malloc_trim(0); }

void share_one_heap() noexcept { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace port

#include "libs/port/memory/memory.h"

#include <malloc.h>

namespace port {

void release_free_memory() noexcept { ::malloc_trim(0); }

}  // namespace port

// The process's heap as the system needs to be told about it.
#pragma once

namespace port {

// Hands the heap's free pages back to the system (after a large message the freed
// memory would otherwise stay resident).
void release_free_memory() noexcept;

}  // namespace port

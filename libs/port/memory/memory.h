// The process's heap as the system needs to be told about it.
#pragma once

namespace port {

// Hands the heap's free pages back to the system (after a large message the freed
// memory would otherwise stay resident).
void release_free_memory() noexcept;

// One heap for every thread: the daemon's threads mostly wait, and a heap of their own
// would keep its pages resident for each of them. Called before any thread starts.
void share_one_heap() noexcept;

}  // namespace port

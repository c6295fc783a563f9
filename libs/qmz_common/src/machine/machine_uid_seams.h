// The identity seam of tests and the developers' tools: linking machine_uid_seams.cpp
// puts a renewable identity state in place of the release's one for the whole process
// (machine_uid_process.cpp).
#pragma once

namespace qmz_common {

// From now on the process has no identity yet: the next get_uuid makes its first
// acquisition again, and its failure lines are counted from zero.
void forget_machine_uid();

}  // namespace qmz_common

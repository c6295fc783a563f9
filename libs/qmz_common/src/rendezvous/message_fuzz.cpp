// libFuzzer target of the rendezvous envelope reader: any bytes must give an envelope
// or an error (never a crash, a leak or unbounded recursion). An envelope read must
// be written to bytes that read back to the same envelope and write the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libs/qmz_common/src/rendezvous/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace qmz_common::rendezvous;
  auto envelope = parse_rendezvous_message(std::span(bytes, size));
  if (!envelope) return 0;
  auto written = serialize_rendezvous_message(*envelope);
  if (!written) std::abort();
  auto again = parse_rendezvous_message(*written);
  if (!again || !(*again == *envelope)) std::abort();
  auto rewritten = serialize_rendezvous_message(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}

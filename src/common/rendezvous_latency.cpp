#include "src/common/rendezvous_latency.h"

namespace libvantorel::common {

void test_rendezvous_latency_blocking() {}

}  // namespace libvantorel::common

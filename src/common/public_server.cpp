#include "src/common/public_server.h"

#include "libs/qmz_common/src/helpers/server_host.h"

namespace libvantorel::common {

// The configuration store needs the same test below this library, so the host rule
// lives in qmz_common.
bool is_public_server(std::string_view server) { return qmz_common::is_public_server_host(server); }

}  // namespace libvantorel::common

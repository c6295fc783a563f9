/*
 * Holds the prelude as fixed text chosen at compile time.
 */
#include "libs/port/shell/script_prelude.h"

namespace port {

std::string_view script_prelude() noexcept {
#ifdef __APPLE__
  return "PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"
         "export PATH\n";
#else
  // The chown loop moves each argument from the front to the back, so one pass restores their
  // order: "root:wheel f" becomes "root:0 f".
  return R"PRELUDE(PATH=/usr/bin:/bin:/usr/sbin:/sbin
export PATH
ditto() {
    /bin/cp -aT -- "$1" "$2"
}
chown() {
    for chown_arg do
        shift
        case "$chown_arg" in
            *:wheel) chown_arg="${chown_arg%:wheel}:0" ;;
        esac
        set -- "$@" "$chown_arg"
    done
    /bin/chown "$@"
}
xattr() {
    return 0
}
)PRELUDE";
#endif
}

}  // namespace port

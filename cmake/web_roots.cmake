# Writes the built-in web roots as a C++ source: every *.crt of DIR (Debian's
# ca-certificates package, the public web roots as shipped, without the machine's
# local additions) as a PEM text, in file-name order. Run as
#   cmake -DDIR=... -DOUT=... -P web_roots.cmake
file(GLOB _roots RELATIVE ${DIR} ${DIR}/*.crt)
list(SORT _roots)
list(LENGTH _roots _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "no web root certificates in ${DIR} (package ca-certificates)")
endif()
set(_body "")
foreach(name IN LISTS _roots)
  file(READ ${DIR}/${name} _pem)
  if(NOT _pem MATCHES "^-----BEGIN CERTIFICATE-----\n" OR _pem MATCHES "\\)pem\"")
    message(FATAL_ERROR "${DIR}/${name} is not one PEM certificate")
  endif()
  string(APPEND _body "    {\"${name}\", R\"pem(${_pem})pem\"},\n")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from ${DIR} by cmake/web_roots.cmake; do not edit.
#include \"libs/qmz_common/src/tls/web_roots.h\"

namespace qmz_common::tls {

namespace {
constexpr WebRoot kRoots[] = {
${_body}};
}  // namespace

std::span<const WebRoot> web_roots() noexcept { return kRoots; }

}  // namespace qmz_common::tls
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)

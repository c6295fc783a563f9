# Writes a C++ source that holds files as byte arrays, in the order given:
#   cmake -DOUT=file.cpp -DHEADER=include/path.h -DDIR=resources -DNAMES=a,b -P embed_resources.cmake
# The source defines EMBEDDED_RESOURCES (declared in HEADER).
string(REPLACE "," ";" FILES "${NAMES}")
list(TRANSFORM FILES PREPEND "${DIR}/")
set(_body "")
set(_table "")
set(_i 0)
foreach(f IN LISTS FILES)
  get_filename_component(_name ${f} NAME)
  file(READ ${f} _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _body "alignas(1) const unsigned char kData${_i}[] = {${_bytes}0};\n")
  string(APPEND _table "    EmbeddedResource{\"${_name}\", std::span<const unsigned char>(kData${_i}, ${_size})},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE ${OUT}.new "// Generated from the resources directory; do not edit.
#include \"${HEADER}\"

namespace libvantorel::platform::macos {

namespace {
${_body}}  // namespace

const std::array<EmbeddedResource, ${_i}> EMBEDDED_RESOURCES = {
${_table}};

}  // namespace libvantorel::platform::macos
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)

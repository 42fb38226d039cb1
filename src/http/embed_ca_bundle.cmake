# cmake "-DSOURCES=<certificate files, ;-separated>" -DOUT=<generated .cpp> -P embed_ca_bundle.cmake
# Writes the PEM bundle (a comment header, then each certificate, CRLF line ends) as a byte array.
set(files ${SOURCES})
list(SORT files)
set(pem "##\r\n## Bundle of CA Root Certificates\r\n##\r\n## Mozilla's root store, as shipped by Debian's ca-certificates package.\r\n##\r\n")
foreach(f IN LISTS files)
  if(f STREQUAL "")
    continue()
  endif()
  file(READ ${f} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  get_filename_component(name ${f} NAME_WE)
  string(REPLACE "_" " " name "${name}")
  string(APPEND pem "\r\n${name}\r\n${text}")
endforeach()
string(LENGTH "${pem}" size)
file(WRITE ${OUT}.tmp "${pem}")
file(READ ${OUT}.tmp hex HEX)
file(REMOVE ${OUT}.tmp)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated at build time from Debian's Mozilla root store; do not edit.\n"
  "#include <cstddef>\n"
  "namespace kavro::http::detail {\n"
  "extern const unsigned char kCaBundlePem[];\n"
  "extern const std::size_t kCaBundlePemSize;\n"
  "const unsigned char kCaBundlePem[] = {\n${bytes}0x00};\n"
  "const std::size_t kCaBundlePemSize = ${size};\n"
  "}  // namespace kavro::http::detail\n")

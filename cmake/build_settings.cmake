# Values the build bakes in. Override with -D at configure time.
set(VANTOREL_FINGERPRINT_KEY "f2cfd7ee0f825633f05c1fc16860dd39"
    CACHE STRING "AES-128 key of the device fingerprint (32 hexadecimal digits)")
# A test tree (the sanitizer build, or one asked for) takes test-only keys as its
# defaults, so tests can sign their own files; a release tree keeps the product's keys.
# Test-only keys never reach a release tree's defaults.
option(VANTOREL_TEST_TREE "Tree for tests: test-only keys become the defaults" ${VANTOREL_SANITIZE})

# A cache value whose default depends on the kind of tree. A tree whose value is still
# the default of another kind (or of an older build file, `first_default`) follows its
# kind; a value given with -D stays.
function(vantorel_tree_setting name release_default test_default first_default help)
  if(VANTOREL_TEST_TREE)
    set(_default "${test_default}")
  else()
    set(_default "${release_default}")
  endif()
  set(${name} "${_default}" CACHE STRING "${help}")
  set(_applied "${${name}_APPLIED_DEFAULT}")
  if(_applied STREQUAL "")
    set(_applied "${first_default}")
  endif()
  if("${${name}}" STREQUAL _applied)
    set_property(CACHE ${name} PROPERTY VALUE "${_default}")
  endif()
  set(${name}_APPLIED_DEFAULT "${_default}" CACHE INTERNAL "")
endfunction()

# Custom-client files: the test key is the public key of the test seed 32 x 0x01.
vantorel_tree_setting(VANTOREL_CUSTOM_CLIENT_KEY
  "oqWftVf37ZcvFwg1Ze/PBTEyBR5OPVGrVJWTPeCMbMc="
  "iojj3XQJ8ZX9UtstPLpdcspnCb8dlBIb83SIAbQPb1w="
  "oqWftVf37ZcvFwg1Ze/PBTEyBR5OPVGrVJWTPeCMbMc="
  "Ed25519 public key that custom-client files are signed with (base64)")

# Updates: releases come only from this host's repository "/vantorel/vantorel", and
# their metadata must be signed by the key of key id "2026-ed25519-main".
set(VANTOREL_CODE_HOST "github.com"
    CACHE STRING "Host name of the code-hosting service that update releases come from (lower case)")
if(NOT VANTOREL_CODE_HOST MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
  message(FATAL_ERROR "VANTOREL_CODE_HOST must be a lower-case host name: ${VANTOREL_CODE_HOST}")
endif()
# The release default is a placeholder (a key whose secret half was never kept) until
# the product's update-signing key is set here; the test key is the public key of the
# test seed 00 01 02 ... 1f.
vantorel_tree_setting(VANTOREL_UPDATE_KEY
  "162725e4861e4daec34719337859cd3a2b8c0d51205155ace16c0129cf909232"
  "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8"
  ""
  "Ed25519 public key (64 hexadecimal digits) that update metadata is signed with, key id 2026-ed25519-main. Default by tree kind: a test tree (VANTOREL_TEST_TREE) takes the key of the test seed 00 01 .. 1f, a release tree the product's key; a value given with -D stays.")
if(NOT VANTOREL_UPDATE_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "VANTOREL_UPDATE_KEY must be 64 hexadecimal digits: ${VANTOREL_UPDATE_KEY}")
endif()
string(LENGTH "${VANTOREL_UPDATE_KEY}" _update_key_length)
if(NOT _update_key_length EQUAL 64)
  message(FATAL_ERROR "VANTOREL_UPDATE_KEY must be 64 hexadecimal digits: ${VANTOREL_UPDATE_KEY}")
endif()

set(VANTOREL_RENDEZVOUS_HOST "rs.vantorel.net" CACHE STRING "Built-in rendezvous host (no port)")
set(VANTOREL_RENDEZVOUS_KEY "ZlomQYI8UASC9FqJArrIpyoPXPr+wgleLMboeHXRPlY="
    CACHE STRING "Public key of the built-in rendezvous server (base64 of 32 bytes)")
set(VANTOREL_PUBLIC_DOMAIN "vantorel.net" CACHE STRING "Public rendezvous domain")
set(VANTOREL_PUBLIC_RENDEZVOUS_HOST "${VANTOREL_RENDEZVOUS_HOST}"
    CACHE STRING "Public rendezvous host (no port), used when no server is configured")
set(VANTOREL_DNS_ECHO_DOMAIN "nip.io"
    CACHE STRING "Public wildcard DNS echo domain (a name starting with an IP answers that IP)")
set(VANTOREL_API_SERVER "https://admin.vantorel.net"
    CACHE STRING "Built-in API server address (https URL, no port, no trailing /)")
# The version service that the update scheduler asks for a newer release.
set(VANTOREL_VERSION_URL "https://api.vantorel.net/version/latest"
    CACHE STRING "Version service address (an https URL whose path is /version/latest)")
if(NOT VANTOREL_VERSION_URL MATCHES "^https://[^/?#]+/version/latest$")
  message(FATAL_ERROR "VANTOREL_VERSION_URL must be https://HOST/version/latest: ${VANTOREL_VERSION_URL}")
endif()

# The built-in STUN servers, in this order, on the ports 3478, 19302, 3478 and 443:
# the entry a WebRTC peer gets when no STUN server is configured, and the servers of
# the IPv6 probe.
set(VANTOREL_STUN_SERVERS
    "stun:stun.cloudflare.com:3478;stun:stun.l.google.com:19302;stun:stun.stunprotocol.org:3478;stun:stun.nextcloud.com:443"
    CACHE STRING "Built-in public STUN servers (list of stun:host:port)")
list(TRANSFORM VANTOREL_STUN_SERVERS PREPEND "\"" OUTPUT_VARIABLE _stun)
list(TRANSFORM _stun APPEND "\"")
list(JOIN _stun ", " VANTOREL_STUN_SERVERS_CXX)

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)

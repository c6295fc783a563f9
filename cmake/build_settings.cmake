# Values the build bakes in. Override with -D at configure time.
set(VANTOREL_FINGERPRINT_KEY "f2cfd7ee0f825633f05c1fc16860dd39"
    CACHE STRING "AES-128 key of the device fingerprint (32 hexadecimal digits)")
# A test tree (the sanitizer build, or one asked for) verifies custom-client files with
# the public key of the test seed 32 x 0x01, so tests can sign their own; a release
# tree keeps the product's key. Test-only keys never reach a release tree's defaults.
option(VANTOREL_TEST_TREE "Tree for tests: test-only keys become the defaults" ${VANTOREL_SANITIZE})
if(VANTOREL_TEST_TREE)
  set(_custom_client_key_default "iojj3XQJ8ZX9UtstPLpdcspnCb8dlBIb83SIAbQPb1w=")
else()
  set(_custom_client_key_default "oqWftVf37ZcvFwg1Ze/PBTEyBR5OPVGrVJWTPeCMbMc=")
endif()
set(VANTOREL_CUSTOM_CLIENT_KEY "${_custom_client_key_default}"
    CACHE STRING "Ed25519 public key that custom-client files are signed with (base64)")
# A tree whose key is still the default of another kind (or of an older build file)
# follows its kind; a key given with -D stays.
set(_applied "${VANTOREL_CUSTOM_CLIENT_KEY_APPLIED_DEFAULT}")
if(_applied STREQUAL "")
  set(_applied "oqWftVf37ZcvFwg1Ze/PBTEyBR5OPVGrVJWTPeCMbMc=")
endif()
if(VANTOREL_CUSTOM_CLIENT_KEY STREQUAL _applied)
  set_property(CACHE VANTOREL_CUSTOM_CLIENT_KEY PROPERTY VALUE "${_custom_client_key_default}")
endif()
set(VANTOREL_CUSTOM_CLIENT_KEY_APPLIED_DEFAULT "${_custom_client_key_default}" CACHE INTERNAL "")

set(VANTOREL_RENDEZVOUS_HOST "rs.vantorel.net" CACHE STRING "Built-in rendezvous host (no port)")
set(VANTOREL_RENDEZVOUS_KEY "ZlomQYI8UASC9FqJArrIpyoPXPr+wgleLMboeHXRPlY="
    CACHE STRING "Public key of the built-in rendezvous server (base64 of 32 bytes)")
set(VANTOREL_PUBLIC_DOMAIN "vantorel.net" CACHE STRING "Public rendezvous domain")
set(VANTOREL_PUBLIC_RENDEZVOUS_HOST "${VANTOREL_RENDEZVOUS_HOST}"
    CACHE STRING "Public rendezvous host (no port), used when no server is configured")
set(VANTOREL_API_SERVER "https://admin.vantorel.net"
    CACHE STRING "Built-in API server address (https URL, no port, no trailing /)")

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

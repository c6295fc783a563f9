# Values the build bakes in. Override with -D at configure time.
set(VANTOREL_FINGERPRINT_KEY "f2cfd7ee0f825633f05c1fc16860dd39"
    CACHE STRING "AES-128 key of the device fingerprint (32 hexadecimal digits)")
set(VANTOREL_CUSTOM_CLIENT_KEY "oqWftVf37ZcvFwg1Ze/PBTEyBR5OPVGrVJWTPeCMbMc="
    CACHE STRING "Ed25519 public key that custom-client files are signed with (base64)")

set(VANTOREL_RENDEZVOUS_HOST "rs.vantorel.net" CACHE STRING "Built-in rendezvous host (no port)")
set(VANTOREL_RENDEZVOUS_KEY "ZlomQYI8UASC9FqJArrIpyoPXPr+wgleLMboeHXRPlY="
    CACHE STRING "Public key of the built-in rendezvous server (base64 of 32 bytes)")
set(VANTOREL_PUBLIC_DOMAIN "vantorel.net" CACHE STRING "Public rendezvous domain")
set(VANTOREL_PUBLIC_RENDEZVOUS_HOST "${VANTOREL_RENDEZVOUS_HOST}"
    CACHE STRING "Public rendezvous host (no port), used when no server is configured")
set(VANTOREL_DNS_ECHO_DOMAIN "nip.io"
    CACHE STRING "Public wildcard DNS echo domain (a name starting with an IP answers that IP)")

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)

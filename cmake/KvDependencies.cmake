# Every outside library the engine and the bridge call, as imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(KVDEP_XML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(KVDEP_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(KVDEP_OSIP REQUIRED IMPORTED_TARGET libosip2)
pkg_check_modules(KVDEP_ORTP REQUIRED IMPORTED_TARGET ortp)
pkg_check_modules(KVDEP_BCTOOLBOX REQUIRED IMPORTED_TARGET bctoolbox)
pkg_check_modules(KVDEP_AMRNB REQUIRED IMPORTED_TARGET opencore-amrnb)
pkg_check_modules(KVDEP_CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(KVDEP_ALSA REQUIRED IMPORTED_TARGET alsa)

# Mbed TLS 2.28 ships no pkg-config file on Debian 12.
find_path(KV_MBEDTLS_INCLUDE mbedtls/aes.h REQUIRED)
find_library(KV_MBEDCRYPTO_LIB mbedcrypto REQUIRED)
add_library(kv::mbedcrypto UNKNOWN IMPORTED)
set_target_properties(kv::mbedcrypto PROPERTIES IMPORTED_LOCATION ${KV_MBEDCRYPTO_LIB}
                                                INTERFACE_INCLUDE_DIRECTORIES ${KV_MBEDTLS_INCLUDE})

add_library(kv::xml2 ALIAS PkgConfig::KVDEP_XML2)
add_library(kv::curl ALIAS PkgConfig::KVDEP_CURL)
add_library(kv::osip ALIAS PkgConfig::KVDEP_OSIP)
add_library(kv::ortp ALIAS PkgConfig::KVDEP_ORTP)
add_library(kv::bctoolbox ALIAS PkgConfig::KVDEP_BCTOOLBOX)
add_library(kv::amrnb ALIAS PkgConfig::KVDEP_AMRNB)
add_library(kv::crypto ALIAS PkgConfig::KVDEP_CRYPTO)
add_library(kv::alsa ALIAS PkgConfig::KVDEP_ALSA)

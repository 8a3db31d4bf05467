# The keys the program trusts, set once here and compiled into the build-info library alone:
#   VELMOR_UPDATER_PUBLIC_KEY      the release key: standard Base64 of the two-line minisign
#                                  public-key file (`base64 -w0 release.pub`)
#   VELMOR_UPDATER_ORIGINS         the comma-separated HTTPS origins the releases come from
#   VELMOR_PASSPHRASE_PUBLIC_KEY   the service's X25519 passphrase key, base64url without padding
# Left empty, a build with the test hooks takes the development values below, whose secret
# halves are in the tests; any other build then has no updater key and no passphrase key: it never
# downloads or installs an update and refuses sign-in and registration. A build without the test
# hooks that is given a development key is refused here.
set(VELMOR_UPDATER_PUBLIC_KEY "" CACHE STRING
    "Release key: Base64 of the minisign public-key file (empty: the development key with the test hooks, none otherwise)")
set(VELMOR_UPDATER_ORIGINS "" CACHE STRING
    "Comma-separated HTTPS origins of the releases (empty: the development origin with the test hooks, none otherwise)")
set(VELMOR_PASSPHRASE_PUBLIC_KEY "" CACHE STRING
    "The service's passphrase key, base64url (empty: the development key with the test hooks, none otherwise)")

set(velmor_development_updater_public_key
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDYxMTFGNDg5RDExODE4MwpSV1NEZ1JHZFNCOFJSc0hZUWl2MkZ1Umtwc2xIMjBaZVpIV29KYzFkczlBS2RzYXYxMENuSGFrRQo=")
set(velmor_development_updater_origins "https://updates.velmor.invalid")
set(velmor_development_passphrase_public_key "iPvPKmUy6BOWhZ8ht9_wtlDk0J393APERfQ4mTQnhm0")

# velmor_key_setting(OUT SETTING DEVELOPMENT_VALUE PATTERN [KEY]): the setting's value, trimmed, or
# the development value where the setting is empty in a build with the test hooks. A KEY setting
# that holds the development value is refused in a build without them.
function(velmor_key_setting out setting development pattern)
  string(STRIP "${${setting}}" value)
  if(value STREQUAL "" AND VELMOR_TEST_HOOKS)
    set(value "${development}")
  elseif("KEY" IN_LIST ARGN AND NOT VELMOR_TEST_HOOKS AND value STREQUAL development)
    # The leading blank keeps CMake from wrapping the line.
    message(FATAL_ERROR " ${setting} is the development key, whose secret half is public: give this build a key of its own or none")
  endif()
  if(NOT value MATCHES "${pattern}")
    message(FATAL_ERROR "${setting} has characters it cannot hold: \"${value}\"")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

velmor_key_setting(VELMOR_BUILT_IN_UPDATER_PUBLIC_KEY VELMOR_UPDATER_PUBLIC_KEY
                   "${velmor_development_updater_public_key}" "^[A-Za-z0-9+/=]*$" KEY)
velmor_key_setting(VELMOR_BUILT_IN_UPDATER_ORIGINS VELMOR_UPDATER_ORIGINS
                   "${velmor_development_updater_origins}" "^[^\"\\\\]*$")
velmor_key_setting(VELMOR_BUILT_IN_PASSPHRASE_PUBLIC_KEY VELMOR_PASSPHRASE_PUBLIC_KEY
                   "${velmor_development_passphrase_public_key}" "^[A-Za-z0-9_-]*$" KEY)

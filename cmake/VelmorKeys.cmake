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

# velmor_base64_hex(OUT TEXT): the bytes TEXT spells in base64 as lower-case hex, read leniently
# (either alphabet, padding and the unused low bits of the last character ignored), so that every
# spelling of the same bytes gives the same hex; empty when TEXT holds another character.
function(velmor_base64_hex out text)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(digits "0123456789abcdef")
  string(REPLACE "-" "+" text "${text}")
  string(REPLACE "_" "/" text "${text}")
  string(REGEX REPLACE "=+$" "" text "${text}")
  string(LENGTH "${text}" length)
  set(hex "")
  set(bits 0)
  set(held 0)
  if(length GREATER 0)
    math(EXPR last "${length} - 1")
    foreach(i RANGE ${last})
      string(SUBSTRING "${text}" ${i} 1 c)
      string(FIND "${alphabet}" "${c}" value)
      if(value LESS 0)
        set(${out} "" PARENT_SCOPE)
        return()
      endif()
      math(EXPR bits "(${bits} << 6) | ${value}")
      math(EXPR held "${held} + 6")
      if(held GREATER_EQUAL 8)
        math(EXPR held "${held} - 8")
        math(EXPR high "(${bits} >> (${held} + 4)) & 15")
        math(EXPR low "(${bits} >> ${held}) & 15")
        string(SUBSTRING "${digits}" ${high} 1 h)
        string(SUBSTRING "${digits}" ${low} 1 l)
        string(APPEND hex "${h}${l}")
        math(EXPR bits "${bits} & ((1 << ${held}) - 1)")
      endif()
    endforeach()
  endif()
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# velmor_updater_key_bytes(OUT SETTING_VALUE): the hex of the 32 Ed25519 key bytes in the minisign
# public-key file that the setting holds in base64, whatever its comment and line ends; empty
# when it holds none.
function(velmor_updater_key_bytes out value)
  velmor_base64_hex(file_hex "${value}")
  # The file's lines, from its hex: each line end (LF, CR) becomes a list separator.
  string(REGEX REPLACE "(..)" "\\1;" file_bytes "${file_hex}")
  set(lines "")
  set(line "")
  foreach(byte IN LISTS file_bytes)
    if(byte STREQUAL "0a" OR byte STREQUAL "0d")
      list(APPEND lines "${line}")
      set(line "")
    elseif(NOT byte STREQUAL "")
      string(APPEND line "${byte}")
    endif()
  endforeach()
  list(APPEND lines "${line}")
  # The key line: base64 of "Ed", the 8-byte key id and the key (42 bytes).
  foreach(line_hex IN LISTS lines)
    set(line_text "")
    string(LENGTH "${line_hex}" line_length)
    if(line_length EQUAL 112)
      math(EXPR last "${line_length} - 2")
      foreach(i RANGE 0 ${last} 2)
        string(SUBSTRING "${line_hex}" ${i} 2 byte)
        math(EXPR code "0x${byte}")
        string(ASCII ${code} c)
        string(APPEND line_text "${c}")
      endforeach()
      velmor_base64_hex(blob "${line_text}")
      string(LENGTH "${blob}" blob_length)
      if(blob_length EQUAL 84)
        string(SUBSTRING "${blob}" 20 64 key)
        set(${out} "${key}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# velmor_same_key(OUT KIND A B): whether two settings of a key of KIND (UPDATER or PASSPHRASE)
# name the same key bytes, however each is spelled.
function(velmor_same_key out kind a b)
  if(kind STREQUAL "UPDATER")
    velmor_updater_key_bytes(a_bytes "${a}")
    velmor_updater_key_bytes(b_bytes "${b}")
  else()
    velmor_base64_hex(a_bytes "${a}")
    velmor_base64_hex(b_bytes "${b}")
  endif()
  if(NOT a_bytes STREQUAL "" AND a_bytes STREQUAL b_bytes)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# velmor_key_setting(OUT SETTING DEVELOPMENT_VALUE PATTERN [KEY KIND]): the setting's value,
# trimmed, or the development value where the setting is empty in a build with the test hooks. A
# KEY setting whose key bytes are the development key's (in any spelling: another comment, other
# line ends, other unused bits) is refused in a build without them.
function(velmor_key_setting out setting development pattern)
  cmake_parse_arguments(PARSE_ARGV 4 arg "" "KEY" "")
  string(STRIP "${${setting}}" value)
  set(development_key FALSE)
  if(arg_KEY AND NOT value STREQUAL "")
    velmor_same_key(development_key ${arg_KEY} "${value}" "${development}")
  endif()
  if(value STREQUAL "" AND VELMOR_TEST_HOOKS)
    set(value "${development}")
  elseif(development_key AND NOT VELMOR_TEST_HOOKS)
    # The leading blank keeps CMake from wrapping the line.
    message(FATAL_ERROR " ${setting} is the development key, whose secret half is public: give this build a key of its own or none")
  endif()
  if(NOT value MATCHES "${pattern}")
    message(FATAL_ERROR "${setting} has characters it cannot hold: \"${value}\"")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

velmor_key_setting(VELMOR_BUILT_IN_UPDATER_PUBLIC_KEY VELMOR_UPDATER_PUBLIC_KEY
                   "${velmor_development_updater_public_key}" "^[A-Za-z0-9+/=]*$" KEY UPDATER)
velmor_key_setting(VELMOR_BUILT_IN_UPDATER_ORIGINS VELMOR_UPDATER_ORIGINS
                   "${velmor_development_updater_origins}" "^[^\"\\\\]*$")
velmor_key_setting(VELMOR_BUILT_IN_PASSPHRASE_PUBLIC_KEY VELMOR_PASSPHRASE_PUBLIC_KEY
                   "${velmor_development_passphrase_public_key}" "^[A-Za-z0-9_-]*$" KEY PASSPHRASE)

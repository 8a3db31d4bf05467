# Installs the npm packages that DIR's lockfile pins (npm ci), unless what is installed there was
# installed from the same package.json and lockfile; then writes STAMP with their digests.
# Every build folder of the tree runs this for the same source folder, and npm ci starts by
# removing node_modules: a lock held across the check and the install keeps two builds from
# installing at once, and the check keeps a second build from removing the packages that the
# first one's tests are running on.
# Usage: cmake -DNPM=... -DDIR=... -DSTAMP=... -P NpmCi.cmake

foreach(var NPM DIR STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "NpmCi.cmake: ${var} is not set")
  endif()
endforeach()

file(LOCK ${DIR}/.npm-ci.lock GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "${DIR}: could not take .npm-ci.lock: ${locked}")
endif()

file(SHA256 ${DIR}/package.json package_digest)
file(SHA256 ${DIR}/package-lock.json lock_digest)
set(wanted "package.json ${package_digest}\npackage-lock.json ${lock_digest}\n")
if(EXISTS ${STAMP})
  file(READ ${STAMP} installed)
  if(installed STREQUAL wanted)
    # Already installed; a checkout that rewrote the files unchanged only makes the stamp newer.
    if(${DIR}/package-lock.json IS_NEWER_THAN ${STAMP} OR ${DIR}/package.json IS_NEWER_THAN ${STAMP})
      file(TOUCH ${STAMP})
    endif()
    return()
  endif()
endif()

execute_process(COMMAND ${NPM} ci --no-audit --no-fund --prefer-offline --loglevel=error
                WORKING_DIRECTORY ${DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${DIR}: npm ci failed (${status})")
endif()
file(WRITE ${STAMP} "${wanted}")

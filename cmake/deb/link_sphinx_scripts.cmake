# SPDX-License-Identifier: MIT
# Run at install (install(CODE) of the doc component) with KD_SPHINX_STATIC,
# the _static directory of the Python reference as written (under DESTDIR),
# and KD_SPHINX_INSTALLED, the same without DESTDIR: every script that is the
# same file as one of Debian's libjs-sphinxdoc becomes a link to it, as in
# Debian's documentation packages (dh_sphinxdoc). The doc package depends on
# libjs-sphinxdoc (cmake/deb.cmake).
set(_shared /usr/share/javascript/sphinxdoc/1.0)
if(NOT IS_DIRECTORY "${KD_SPHINX_STATIC}" OR NOT IS_DIRECTORY ${_shared})
  return()
endif()
file(GLOB _scripts "${KD_SPHINX_STATIC}/*.js")
foreach(script IN LISTS _scripts)
  get_filename_component(name ${script} NAME)
  if(NOT EXISTS ${_shared}/${name} OR IS_SYMLINK ${script})
    continue()
  endif()
  file(SHA256 ${script} _ours)
  file(SHA256 ${_shared}/${name} _theirs)  # follows the package's own links (jquery.js, underscore.js)
  if(NOT _ours STREQUAL _theirs)
    continue()
  endif()
  if(KD_SPHINX_INSTALLED MATCHES "^/usr/")  # within /usr: a relative link, as Debian wants
    file(RELATIVE_PATH _target ${KD_SPHINX_INSTALLED} ${_shared}/${name})
  else()
    set(_target ${_shared}/${name})
  endif()
  file(REMOVE ${script})
  file(CREATE_LINK ${_target} ${script} SYMBOLIC)
endforeach()

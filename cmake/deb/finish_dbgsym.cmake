# SPDX-License-Identifier: MIT
# Run by cpack after the packages are built (CPACK_POST_BUILD_SCRIPTS): puts
# the -dbgsym packages in Debian's form. CPack lists their files in md5sums
# with its own working paths and gives them no documentation; Debian's debug
# packages list the files relative to the root and point their doc directory at
# the package they belong to.
list(FILTER CPACK_PACKAGE_FILES INCLUDE REGEX "\\.ddeb$")
foreach(ddeb IN LISTS CPACK_PACKAGE_FILES)
  set(root ${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-root)
  file(REMOVE_RECURSE ${root})
  execute_process(COMMAND dpkg-deb -R ${ddeb} ${root} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb -f ${ddeb} Package Depends OUTPUT_VARIABLE _fields COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "Package: ([^\n]+)" _ "${_fields}")
  set(package ${CMAKE_MATCH_1})
  string(REGEX MATCH "Depends: ([^ \n]+)" _ "${_fields}")
  set(owner ${CMAKE_MATCH_1})
  file(MAKE_DIRECTORY ${root}/usr/share/doc)
  file(CREATE_LINK ${owner} ${root}/usr/share/doc/${package} SYMBOLIC)
  file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE ${root} ${root}/usr/*)
  set(sums "")
  foreach(f IN LISTS _files)
    if(NOT IS_SYMLINK ${root}/${f})
      file(MD5 ${root}/${f} sum)
      string(APPEND sums "${sum}  ${f}\n")
    endif()
  endforeach()
  file(WRITE ${root}/DEBIAN/md5sums "${sums}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${root} ${ddeb} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${root})
endforeach()

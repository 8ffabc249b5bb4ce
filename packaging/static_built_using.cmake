# Run by cpack after it built the packages: adds the Static-Built-Using field to each .deb whose
# program links code of other Debian packages in (CPACK_HALVERN_STATIC_SOURCES_<package>: one
# file of each such package, an archive or a header). The field names the source package and
# version, such as "openssl (= 3.0.19-1~deb12u2)", so that a security update of one of them finds
# the packages that need a rebuild.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  execute_process(COMMAND dpkg-deb --field ${deb} Package OUTPUT_VARIABLE package
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(files ${CPACK_HALVERN_STATIC_SOURCES_${package}})
  if(NOT files)
    continue()
  endif()

  set(sources)
  foreach(file IN LISTS files)
    file(REAL_PATH ${file} real)
    execute_process(COMMAND dpkg-query --search ${real} OUTPUT_VARIABLE owner
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${package}: no Debian package owns ${real}, which it is built with")
    endif()
    string(REGEX REPLACE ": .*" "" owner "${owner}")  # "libssl-dev:amd64: /usr/lib/..."
    execute_process(COMMAND dpkg-query --show "--showformat=\${source:Package} (= \${source:Version})"
                            ${owner}
                    OUTPUT_VARIABLE source OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND sources "${source}")
  endforeach()
  list(REMOVE_DUPLICATES sources)
  list(SORT sources)
  list(JOIN sources ", " field)

  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/static-built-using/${package})
  file(REMOVE_RECURSE ${tree})
  get_filename_component(parent ${tree} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  string(REPLACE "\nDescription:" "\nStatic-Built-Using: ${field}\nDescription:" control
         "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
  message(STATUS "${package}: Static-Built-Using: ${field}")
endforeach()

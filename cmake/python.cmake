# The Python host installed beside the library, with a note of where the
# library lies from the package, so that `import telvar` finds it with no
# environment variable once the directory is on the Python path.
set(TELVAR_PYTHON_DIR "${CMAKE_INSTALL_LIBDIR}/telvar/python" CACHE STRING
  "Where cmake --install puts the Python package telvar (relative to the prefix, or absolute)")

install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/telvar DESTINATION ${TELVAR_PYTHON_DIR}
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)

# Relative when both places are, so that the tree may be installed under
# another prefix (cmake --install --prefix) or moved.
function(telvar_python_relative out)
  set(pkg "${TELVAR_PYTHON_DIR}/telvar")
  set(lib "${CMAKE_INSTALL_LIBDIR}")
  if(IS_ABSOLUTE "${pkg}" OR IS_ABSOLUTE "${lib}")
    foreach(var pkg lib)
      if(NOT IS_ABSOLUTE "${${var}}")
        set(${var} "${CMAKE_INSTALL_PREFIX}/${${var}}")
      endif()
    endforeach()
    file(RELATIVE_PATH rel "${pkg}" "${lib}")
  else()
    file(RELATIVE_PATH rel "/p/${pkg}" "/p/${lib}")
  endif()
  string(REGEX REPLACE "/$" "" rel "${rel}")
  if(rel STREQUAL "")
    set(rel ".")
  endif()
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()
telvar_python_relative(TELVAR_PYTHON_TO_LIBDIR)

file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/python/_installed.py CONTENT
"\"\"\"Written by cmake --install: where the library lies, from this package.\"\"\"
LIBRARY = \"${TELVAR_PYTHON_TO_LIBDIR}/$<TARGET_SONAME_FILE_NAME:telvar>\"
")
install(FILES ${PROJECT_BINARY_DIR}/python/_installed.py DESTINATION ${TELVAR_PYTHON_DIR}/telvar)

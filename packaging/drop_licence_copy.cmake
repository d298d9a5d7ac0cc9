# Run by cpack after installing into its staging folder: the package carries the licence in
# its Debian copyright file, and lintian counts a second copy as an extra licence file.
file(GLOB_RECURSE copies "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/LICENSE")
list(FILTER copies INCLUDE REGEX "/share/doc/sorvane/LICENSE$")
if(copies)
  file(REMOVE ${copies})
endif()

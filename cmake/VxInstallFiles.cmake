# Run by `cmake --install`: writes the systemd unit and the logrotate file with
# the shipped program folder (/opt/vxmail) replaced by the installed one, then
# installs them (DESTDIR applies), and last a copy of the install manifest
# beside the logrotate file, so `tools/uninstall.sh` finds every installed
# file after the build folder is gone. Everything installed here is listed in
# install_manifest.txt as well.
function(vx_install_dir out dir)
  cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE OUTPUT_VARIABLE abs)
  string(REGEX REPLACE "(.)/$" "\\1" abs "${abs}")
  set(${out} "${abs}" PARENT_SCOPE)
endfunction()

vx_install_dir(program_dir "${VX_INSTALL_PROGRAMDIR}")
vx_install_dir(systemd_dir "${VX_INSTALL_SYSTEMDDIR}")
vx_install_dir(data_dir "${VX_INSTALL_DATADIR}")

# file(INSTALL) lists what it installs in the caller's manifest variable, so a
# function hands that back to the script's scope.
function(vx_install_staged name destination)
  file(INSTALL DESTINATION "${destination}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${VX_STAGING_DIR}/${name}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

function(vx_install_text source name destination)
  file(READ "${VX_TOOLS_DIR}/${source}" text)
  string(REPLACE "/opt/vxmail" "${program_dir}" text "${text}")
  file(MAKE_DIRECTORY "${VX_STAGING_DIR}")
  file(WRITE "${VX_STAGING_DIR}/${name}" "${text}")
  vx_install_staged("${name}" "${destination}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

vx_install_text(vxmail.service vxmail.service "${systemd_dir}")
vx_install_text(vxmail.logrotate vxmail.logrotate "${data_dir}")

# The installed manifest names the files as the running machine sees them
# (without DESTDIR), itself included. Files that an earlier install of this
# prefix put there and that are still there stay listed (a later
# `--component service` install keeps the console listed).
set(vx_manifest "${data_dir}/install_manifest.txt")
set(vx_listed "${vx_manifest}")
if(EXISTS "$ENV{DESTDIR}${vx_manifest}")
  file(STRINGS "$ENV{DESTDIR}${vx_manifest}" vx_earlier)
  foreach(f IN LISTS vx_earlier)
    if(IS_ABSOLUTE "${f}" AND EXISTS "$ENV{DESTDIR}${f}")
      list(APPEND vx_listed "${f}")
    endif()
  endforeach()
endif()
foreach(f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    string(LENGTH "$ENV{DESTDIR}" n)
    string(SUBSTRING "${f}" ${n} -1 f)
  endif()
  list(APPEND vx_listed "${f}")
endforeach()
list(REMOVE_DUPLICATES vx_listed)
list(SORT vx_listed)
string(REPLACE ";" "\n" vx_text "${vx_listed}")
file(WRITE "${VX_STAGING_DIR}/install_manifest.txt" "${vx_text}\n")
vx_install_staged(install_manifest.txt "${data_dir}")

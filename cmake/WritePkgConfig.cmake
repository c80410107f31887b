# Runs at install time (install(SCRIPT)): writes velnar-ntp.pc with the
# prefix the files go under now. velnar_pc_template and velnar_pc_libdir are
# set by the install rule before it.
set(velnar_pc_dir "${CMAKE_INSTALL_PREFIX}/${velnar_pc_libdir}/pkgconfig")
file(READ "${velnar_pc_template}" velnar_pc)
string(REPLACE "%PREFIX%" "${CMAKE_INSTALL_PREFIX}" velnar_pc "${velnar_pc}")
message(STATUS "Installing: $ENV{DESTDIR}${velnar_pc_dir}/velnar-ntp.pc")
file(WRITE "$ENV{DESTDIR}${velnar_pc_dir}/velnar-ntp.pc" "${velnar_pc}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${velnar_pc_dir}/velnar-ntp.pc")

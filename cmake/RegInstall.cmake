# cmake --install: the programs outside any web root, registry-admin on the
# PATH, the configuration under /etc, the systemd units that run the
# programs on their sockets and collect garbage daily, the documents.
# With the prefix /usr (what scripts/package.sh installs into) the
# configuration goes to /etc and the state is /var/lib/halvane-registry.
set(CMAKE_INSTALL_DOCDIR share/doc/halvane-registry CACHE PATH "Where the documents are installed")
include(GNUInstallDirs)

set(REG_PACKAGE halvane-registry)
set(REG_SERVICE_USER halvane-registry CACHE STRING "The user (and group) the installed services run as")
set(REG_LIBEXEC_DIR ${CMAKE_INSTALL_FULL_LIBEXECDIR}/${REG_PACKAGE})
set(REG_CONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/${REG_PACKAGE})
set(REG_STATE_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/${REG_PACKAGE})
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    # GNUInstallDirs keeps /var under /usr only for other prefixes.
    set(REG_STATE_DIR /var/lib/${REG_PACKAGE})
endif()
set(REG_STORE_DIR ${REG_STATE_DIR}/storage)
set(REG_RUN_DIR /run/${REG_PACKAGE})
# Below the prefix: /usr/lib/systemd/system for the package.
set(REG_UNIT_DIR lib/systemd/system)

install(TARGETS registry-admin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
get_property(_reg_programs GLOBAL PROPERTY REG_CGI_PROGRAMS)
foreach(prog ${_reg_programs})
    install(TARGETS ${prog} RUNTIME DESTINATION ${REG_LIBEXEC_DIR})
endforeach()
# The mirror's fetching program, which the programs look for beside them.
install(TARGETS mirror_fetch RUNTIME DESTINATION ${REG_LIBEXEC_DIR})

# What postinst gives the store to the service user with, the same script
# serve.sh uses.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/store_owner.sh DESTINATION ${REG_LIBEXEC_DIR} RENAME store-owner)
# The copy of a live store the operations guide's backups are made with.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/backup_store.sh DESTINATION ${REG_LIBEXEC_DIR} RENAME backup-store)

# The units name the installed paths; the instances of the template are
# the programs of the routes (endpoint/routes.def).
string(JOIN " " REG_PROGRAM_LIST ${_reg_programs})
list(TRANSFORM _reg_programs PREPEND "halvane-registry@" OUTPUT_VARIABLE _reg_sockets)
list(TRANSFORM _reg_sockets APPEND ".socket")
string(JOIN " " REG_PROGRAM_SOCKETS ${_reg_sockets})
foreach(unit halvane-registry@.socket halvane-registry@.service halvane-registry.target halvane-registry-lighttpd.service
             halvane-registry-gc.service halvane-registry-gc.timer)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/systemd/${unit}.in ${CMAKE_BINARY_DIR}/systemd/${unit} @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/systemd/${unit} DESTINATION ${REG_UNIT_DIR})
endforeach()
# Which instances the target starts: one socket per program.
file(WRITE ${CMAKE_BINARY_DIR}/systemd/programs "${REG_PROGRAM_LIST}\n")

configure_file(${CMAKE_SOURCE_DIR}/packaging/tmpfiles.conf.in ${CMAKE_BINARY_DIR}/systemd/tmpfiles.conf @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/systemd/tmpfiles.conf DESTINATION lib/tmpfiles.d
        RENAME ${REG_PACKAGE}.conf)

# The annotated example is the installed configuration: its values are the
# package's own paths, and every other key is there, commented out.
install(FILES ${CMAKE_SOURCE_DIR}/docs/registry.conf.example DESTINATION ${REG_CONF_DIR} RENAME registry.conf)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/api.md ${CMAKE_SOURCE_DIR}/docs/deploy.md
              ${CMAKE_SOURCE_DIR}/docs/operations.md ${CMAKE_SOURCE_DIR}/docs/design.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

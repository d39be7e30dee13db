# reg_add_module(<name> PREFIXES <prefix>... SOURCES <file>...
#                [PUBLIC_LIBS <lib>...] [PRIVATE_LIBS <lib>...])
#
# One module of the registry (storage, protocol, gateway, hashing) as two
# targets built from the same objects:
#   <name>           the archive the programs link: one relocatable object in
#                    which every global symbol whose name does not begin with
#                    one of PREFIXES is made local, so that a module exports
#                    its interface and nothing else. Helpers shared by the
#                    module's files (path builders, file primitives, walks)
#                    stay free to be plain functions without a prefix, yet no
#                    other module can link against them.
#   <name>_internal  the same objects left as they are, for white-box tests
#                    that call a module's private helpers through its private
#                    headers. Linked as objects, all of them, so that the
#                    archive above is never pulled in beside them.
# Weak symbols (inline functions, template instantiations) are left global:
# the final link may keep another object's copy of their section, and a
# local symbol in a discarded section would break the link.
set(REG_LOCALIZE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/localize_module.cmake)

function(reg_add_module name)
    cmake_parse_arguments(PARSE_ARGV 1 M "" "" "PREFIXES;SOURCES;PUBLIC_LIBS;PRIVATE_LIBS")
    add_library(${name}_internal OBJECT ${M_SOURCES})
    target_include_directories(${name}_internal PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name}_internal PUBLIC ${M_PUBLIC_LIBS} ${M_PRIVATE_LIBS})

    set(_module_obj ${CMAKE_CURRENT_BINARY_DIR}/${name}_module.o)
    string(JOIN "|" _prefixes ${M_PREFIXES})
    add_custom_command(OUTPUT ${_module_obj}
        COMMAND ${CMAKE_COMMAND} -DOUT=${_module_obj} "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:${name}_internal>,|>"
                "-DPREFIXES=${_prefixes}" -DLD=${CMAKE_LINKER} -DNM=${CMAKE_NM} -DOBJCOPY=${CMAKE_OBJCOPY} -P ${REG_LOCALIZE_SCRIPT}
        DEPENDS ${name}_internal $<TARGET_OBJECTS:${name}_internal> ${REG_LOCALIZE_SCRIPT}
        COMMENT "Localizing the private symbols of ${name}"
        VERBATIM)
    add_library(${name} STATIC ${_module_obj})
    set_source_files_properties(${_module_obj} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
    set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_PUBLIC_LIBS} PRIVATE ${M_PRIVATE_LIBS})
    # The interface prefixes, for the test that reads the archives back.
    set_property(GLOBAL APPEND PROPERTY REG_MODULES "${name}=${_prefixes}")
endfunction()

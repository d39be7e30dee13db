# Makes one relocatable object of a module's objects and localizes every
# strong global symbol outside the module's interface (see RegModule.cmake).
# Arguments: OUT, OBJECTS and PREFIXES ('|'-separated), LD, NM, OBJCOPY.
# Script mode: no policies unless asked for.
cmake_minimum_required(VERSION 3.20)
string(REPLACE "|" ";" _objects "${OBJECTS}")
string(REPLACE "|" ";" _prefixes "${PREFIXES}")
# The joined object stays beside the result: the exports test reads it to
# show that its check does see private helpers.
set(_joined ${OUT}.joined.o)

execute_process(COMMAND ${LD} -r -o ${_joined} ${_objects} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "ld -r failed for ${OUT}")
endif()
execute_process(COMMAND ${NM} --defined-only --extern-only --format=posix ${_joined}
                OUTPUT_VARIABLE _nm RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "nm failed for ${_joined}")
endif()

# Strong definitions only: code (T), data (D), zeroed data (B), read-only
# data (R).
string(REPLACE "\n" ";" _lines "${_nm}")
set(_mangled)
foreach(_line IN LISTS _lines)
    if(_line MATCHES "^([^ ]+) [TDBR] ")
        list(APPEND _mangled ${CMAKE_MATCH_1})
    endif()
endforeach()

# A symbol belongs to the interface when its name, or the first name of its
# mangled form (the function, or the class or namespace it is a member of),
# begins with a prefix. Read from the mangled form, so no demangled text
# (with its brackets and spaces) ever enters a CMake list.
set(_localize)
foreach(_m IN LISTS _mangled)
    set(_first "${_m}")
    if(_m MATCHES "^_Z(T[VIS])?N?[rVKRO]*[0-9]+([A-Za-z_].*)$")
        set(_first "${CMAKE_MATCH_2}")
    elseif(_m MATCHES "^_Z")
        set(_first "")
    endif()
    set(_public FALSE)
    foreach(_p IN LISTS _prefixes)
        string(FIND "${_first}" "${_p}" _at)
        if(_at EQUAL 0)
            set(_public TRUE)
        endif()
    endforeach()
    if(NOT _public)
        list(APPEND _localize ${_m})
    endif()
endforeach()

string(REPLACE ";" "\n" _list "${_localize}")
file(WRITE ${OUT}.localize "${_list}\n")
execute_process(COMMAND ${OBJCOPY} --localize-symbols=${OUT}.localize ${_joined} ${OUT} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "objcopy failed for ${OUT}")
endif()

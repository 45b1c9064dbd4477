# Include roots: a header is named by its layer ("base/ipc.h"), and a target
# sees only the layers it may use. Each root is a directory in the build tree
# holding one link per visible layer; a target's include path holds its root
# and no source directory, so a lower layer naming a higher one's header does
# not compile.
#
#   zrn_include_root(<root name> <layer>=<source dir> ...)
# sets ZRN_ROOT_<root name> to the root's path.
function(zrn_include_root name)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${name})
  file(MAKE_DIRECTORY ${root})
  foreach(pair IN LISTS ARGN)
    string(REPLACE "=" ";" parts ${pair})
    list(GET parts 0 layer)
    list(GET parts 1 dir)
    get_filename_component(parent ${root}/${layer} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${dir} ${root}/${layer} SYMBOLIC)
  endforeach()
  set(ZRN_ROOT_${name} ${root} PARENT_SCOPE)
endfunction()

set(ZRN_SRC ${PROJECT_SOURCE_DIR})
zrn_include_root(common common=${ZRN_SRC}/common)
zrn_include_root(monitor monitor=${ZRN_SRC}/monitor)
zrn_include_root(rtu rtu=${ZRN_SRC}/board/rtu)
zrn_include_root(base rtu=${ZRN_SRC}/board/rtu base=${ZRN_SRC}/board/base)
zrn_include_root(jobs rtu=${ZRN_SRC}/board/rtu base=${ZRN_SRC}/board/base jobs=${ZRN_SRC}/board/jobs)

# cmake "-DDIR=path[;path...]" -P fresh_dir.cmake: an empty directory at each path.
foreach(dir IN LISTS DIR)
    file(REMOVE_RECURSE "${dir}")
    file(MAKE_DIRECTORY "${dir}")
endforeach()

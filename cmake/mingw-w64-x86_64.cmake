# Cross build for Windows with Debian's mingw-w64 (x86_64), win32 thread model: the program
# links no threading runtime of its own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MOX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MOX_MINGW_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${MOX_MINGW_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${MOX_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP /usr/bin/${MOX_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump of the target")
set(CMAKE_FIND_ROOT_PATH /usr/${MOX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The desktop program: the core on Qt 6 and X11.
add_executable(velko src/app/main.cpp)
target_link_libraries(velko PRIVATE velko_core)

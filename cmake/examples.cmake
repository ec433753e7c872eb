# The varnix example programs, one per .cpp file here, built against an
# installed varnix:
#   cmake -S . -B build -DCMAKE_PREFIX_PATH=<varnix prefix> && cmake --build build
#   build/writesong song.mid && build/readsong song.mid
cmake_minimum_required(VERSION 3.16)
project(varnix_examples LANGUAGES CXX)
find_package(varnix 1.15 REQUIRED)
file(GLOB sources ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
foreach(source ${sources})
  get_filename_component(example ${source} NAME_WE)
  add_executable(${example} ${source})
  target_link_libraries(${example} PRIVATE varnix::varnix)
endforeach()

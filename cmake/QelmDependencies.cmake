# Every library comes from Debian's packages (scripts/deps.sh installs them).

find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(AUDIT REQUIRED IMPORTED_TARGET audit)
pkg_check_modules(AUPARSE REQUIRED IMPORTED_TARGET auparse)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(READLINE REQUIRED IMPORTED_TARGET readline)
pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# The SKF interface: the project's software token unless a vendor library is named.
add_library(qelm_skf INTERFACE)
target_include_directories(qelm_skf INTERFACE ${CMAKE_SOURCE_DIR}/include)
if(QELM_SKF_LIBRARY)
  target_link_libraries(qelm_skf INTERFACE ${QELM_SKF_LIBRARY})
else()
  target_link_libraries(qelm_skf INTERFACE skftoken)
endif()

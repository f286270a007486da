# Third-party libraries, found once for the whole tree. Everything comes from Debian packages
# installed by scripts/install-deps.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(GIF REQUIRED)
find_package(TIFF REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-xfixes)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp libwebpmux libwebpdemux)

if(TD_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TD_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Boost.Asio as the whole tree uses it: coroutines, no deprecated names.
add_library(td_boost INTERFACE)
target_link_libraries(td_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(td_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
)

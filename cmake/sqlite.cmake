# SQLite's imported target: CMake 4 names it SQLite3::SQLite3, the 3.25 of Debian 12 only
# SQLite::SQLite3.
find_package(SQLite3 REQUIRED)
if(TARGET SQLite3::SQLite3)
  set(CVN_SQLITE_TARGET SQLite3::SQLite3)
else()
  set(CVN_SQLITE_TARGET SQLite::SQLite3)
endif()
